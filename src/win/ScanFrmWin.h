// The scan window on Windows: a native dialog built from ScanFrm.rc, a view of
// the scan session. The scan runs inside StartClicked on the window's thread;
// between two files the session has the pending window messages processed,
// so Stop, the browse button and a close request act between two files.
#pragma once

#include "platform/Platform.h"
#include "scan/ScanSession.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace vantrel {

/// UTF-8 to UTF-16 for the window's texts; a byte sequence that is not UTF-8
/// shows as U+FFFD.
std::wstring WideFromUtf8(const std::string& text);
/// UTF-16 from a window to UTF-8 (a lone surrogate is kept, see WideText.h).
std::string Utf8FromWide(const std::wstring& text);

/// The scan log shown in a multi-line edit box. Lines are gathered and added
/// to the end of the box's text, which then scrolls to the last one, when
/// Flush is called: an edit box redraws for each change.
class TEditLog {
public:
    explicit TEditLog(HWND Memo = nullptr) : Memo_(Memo) {}
    void Add(const std::string& line);
    /// Puts the gathered lines at the end of the box and scrolls to them.
    void Flush();
    void Clear();

private:
    HWND Memo_;
    std::wstring Pending_;
};

/// Shows the shell's folder dialog, owned by the active window, with
/// `InitialPath` preselected when it is not empty. Returns the chosen
/// folder's path, or an empty string when the user cancels.
std::wstring BrowseFolder(const std::wstring& InitialPath);

/// The folder dialog's callback: preselects the folder whose path `Data`
/// points to (a NUL-terminated wide text) when the dialog has opened and the
/// text is not empty. Returns 0 for every message.
int CALLBACK BrowseCallback(HWND Wnd, UINT Msg, LPARAM Param, LPARAM Data);

/// The application title for a program file: its name up to the first dot,
/// the first character upper-cased and every other one lower-cased (ASCII
/// letters only): "C:\Tools\VANTREL.EXE" -> "Vantrel".
std::wstring ApplicationTitle(const std::wstring& ProgramFile);
/// The application title of the running program.
std::wstring ApplicationTitle();

/// The input method the text boxes ask for where the system has it.
inline constexpr wchar_t kImeName[] = L"中文 (简体) - 微软拼音";

/// The main window, a view of its scan session. Created hidden from
/// the design; Show displays it.
class TScanWindow : private TScanView {
public:
    /// Creates the window from its design, owned by `Owner` (the window that
    /// stands for the program in the taskbar), and runs AppendTitleSuffix.
    explicit TScanWindow(TPlatform& Fs = DefaultPlatform(), HWND Owner = nullptr);
    ~TScanWindow();
    TScanWindow(const TScanWindow&) = delete;
    TScanWindow& operator=(const TScanWindow&) = delete;

    /// Shows the window and puts the focus into the log box.
    void Show();

    /// Start: scans the directory in the directory box.
    void StartClicked();
    /// Stop: ends the running scan after the file in hand.
    void StopClicked();
    /// Browse: puts the folder chosen in the dialog into the directory box.
    void BrowseClicked();

    /// One message of the message loop: the window's keys, then the dialog's
    /// keyboard navigation, then the usual translation and dispatch.
    void HandleMessage(MSG& Msg);
    /// Processes every pending message and returns without waiting. A quit
    /// request ends the processing and is left for the message loop.
    void ProcessMessages();

    /// The window and its controls.
    HWND Handle = nullptr;
    HWND LogBox = nullptr, StartButton = nullptr, StopButton = nullptr, CurrentFileBox = nullptr,
         DirectoryBox = nullptr, BrowseButton = nullptr, VersionLabel = nullptr, CurrentFileLabel = nullptr,
         DirectoryLabel = nullptr;

    /// When set, closing the window ends the program's message loop.
    bool QuitOnClose = false;
    /// The folder dialog used by BrowseClicked; tests replace it.
    std::function<std::wstring(const std::wstring& InitialPath)> OnBrowseFolder = BrowseFolder;
    /// Ends the program at once, when the user logs off or Windows shuts down;
    /// tests replace it.
    std::function<void(UINT ExitCode)> OnEndSession = [](UINT ExitCode) { ExitProcess(ExitCode); };

    TScanSession Session;

private:
    void ShowCurrentFile(const std::string& text) override;
    void ClearLog() override;
    void AddLogLines(const std::vector<std::string>& lines) override;
    void SetButtons(bool startEnabled, bool stopEnabled) override;
    void ShowError(const std::string& text) override;
    void PumpEvents(bool postedOnly) override;

    static INT_PTR CALLBACK DialogProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);
    INT_PTR HandleDialogMessage(UINT Msg, WPARAM WParam, LPARAM LParam);
    /// Esc and Enter, as the window decides them; true when the key was taken.
    bool HandleKey(const MSG& Msg);
    void Layout();
    void Close() override;
    void SetButtonEnabled(HWND Button, bool Enabled);
    /// Appends " BY JVQ" to the designed title, once, as the window is created.
    void AppendTitleSuffix();
    void SelectInputMethod(bool Focused);

    TEditLog Log_;
    HFONT LabelFont_ = nullptr;
    bool FocusingForm_ = false;
    HKL LayoutBeforeIme_ = nullptr;
};

/// The window that stands for the program in the taskbar: the application
/// title and the program icon. It hands activation and the taskbar's close
/// command to the main window it owns.
class TApplicationWindow {
public:
    TApplicationWindow();
    ~TApplicationWindow();
    TApplicationWindow(const TApplicationWindow&) = delete;
    TApplicationWindow& operator=(const TApplicationWindow&) = delete;

    /// Sets the main window (owned by this one) and shows the taskbar entry.
    void SetMainWindow(HWND MainWindow);

    HWND Handle = nullptr;

private:
    static LRESULT CALLBACK WindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);
    HWND MainWindow_ = nullptr;
};

/// Runs the message loop for `Window` until the program is asked to end;
/// returns the code of the quit request.
int RunMessageLoop(TScanWindow& Window);

}  // namespace vantrel
