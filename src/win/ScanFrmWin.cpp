// The scan window on Windows: a thin front end that hands the directory box to
// the walker and each file to the checks, showing the file in hand and the log.
#include "ScanFrmWin.h"

#include "base/Errors.h"
#include "ScanFrmIds.h"
#include "base/WideText.h"

#include <imm.h>
#include <shlobj.h>

#include <exception>
#include <vector>

namespace vantrel {

namespace {

constexpr int kDesignLeft = 434;
constexpr int kDesignTop = 210;
constexpr int kDesignClientWidth = 688;
constexpr int kDesignClientHeight = 453;
constexpr int kDesignDpi = 96;
/// The version label's font: height in pixels at 96 dots per inch, face, character set.
constexpr int kLabelFontHeight = -16;
const wchar_t kLabelFontFace[] = L"宋体-方正超大字符集";
const wchar_t kTitleSuffix[] = L" BY JVQ";
const wchar_t kBrowseTitle[] = L"请选择需要扫描的目录";
const wchar_t kApplicationClass[] = L"VantrelApplication";

struct TDesignRect {
    int Id;
    RECT Rect;  // left, top, right, bottom in client pixels at 96 dots per inch
};

constexpr TDesignRect kDesign[] = {
    {IDC_LOG_BOX, {48, 160, 48 + 609, 160 + 241}},
    {IDC_START_BUTTON, {56, 416, 56 + 81, 416 + 25}},
    {IDC_STOP_BUTTON, {192, 416, 192 + 81, 416 + 25}},
    {IDC_CURRENT_FILE_BOX, {48, 128, 48 + 609, 128 + 21}},
    {IDC_DIRECTORY_BOX, {48, 72, 48 + 569, 72 + 21}},
    {IDC_BROWSE_BUTTON, {624, 72, 624 + 33, 72 + 25}},
    {IDC_VERSION_LABEL, {48, 8, 48 + 273, 8 + 25}},
    {IDC_DIRECTORY_LABEL, {48, 48, 48 + 121, 48 + 13}},
    {IDC_CURRENT_FILE_LABEL, {48, 104, 48 + 121, 104 + 13}},
};

std::wstring WindowText(HWND Wnd) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(Wnd)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(Wnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

/// The dots per inch the window is laid out for: the system's, as the
/// program is system-DPI aware.
int SystemDpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : kDesignDpi;
    if (screen) ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : kDesignDpi;
}

wchar_t AsciiUpperWide(wchar_t c) {
    return c >= L'a' && c <= L'z' ? wchar_t(c - L'a' + L'A') : c;
}
wchar_t AsciiLowerWide(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c;
}

}  // namespace

std::wstring WideFromUtf8(const std::string& text) {
    if (std::optional<std::u16string> wide = Utf8ToUtf16(text))
        return std::wstring(wide->begin(), wide->end());
    // Not UTF-8: the system's conversion shows each bad sequence as U+FFFD.
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string Utf8FromWide(const std::wstring& text) {
    return Utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

void TEditLog::Add(const std::string& line) {
    // Every line starts a new one in the box; Flush drops the break before the
    // first line of an empty box.
    Pending_ += L"\r\n";
    Pending_ += WideFromUtf8(line);
}

void TEditLog::Flush() {
    if (Pending_.empty() || !Memo_) return;
    const LRESULT end = GetWindowTextLengthW(Memo_);
    const wchar_t* text = Pending_.c_str() + (end == 0 ? 2 : 0);
    SendMessageW(Memo_, EM_SETSEL, static_cast<WPARAM>(end), end);
    SendMessageW(Memo_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
    SendMessageW(Memo_, EM_SCROLLCARET, 0, 0);
    Pending_.clear();
}

void TEditLog::Clear() {
    Pending_.clear();
    if (Memo_) SetWindowTextW(Memo_, L"");
}

std::wstring ApplicationTitle(const std::wstring& ProgramFile) {
    const std::size_t slash = ProgramFile.find_last_of(L"\\/");
    std::wstring name = ProgramFile.substr(slash == std::wstring::npos ? 0 : slash + 1);
    name = name.substr(0, name.find(L'.'));
    for (std::size_t i = 0; i < name.size(); ++i)
        name[i] = i == 0 ? AsciiUpperWide(name[i]) : AsciiLowerWide(name[i]);
    return name;
}

std::wstring ApplicationTitle() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return ApplicationTitle(path);
}

int CALLBACK BrowseCallback(HWND Wnd, UINT Msg, LPARAM, LPARAM Data) {
    const auto* initialPath = reinterpret_cast<const wchar_t*>(Data);
    if (Msg == BFFM_INITIALIZED && initialPath && *initialPath)
        SendMessageW(Wnd, BFFM_SETSELECTIONW, TRUE, Data);
    return 0;
}

std::wstring BrowseFolder(const std::wstring& InitialPath) {
    wchar_t displayName[MAX_PATH + 1] = {};
    BROWSEINFOW info = {};
    info.hwndOwner = GetActiveWindow();
    info.pidlRoot = nullptr;
    info.pszDisplayName = displayName;
    info.lpszTitle = kBrowseTitle;
    info.ulFlags = BIF_RETURNONLYFSDIRS;
    info.lpfn = BrowseCallback;
    info.lParam = reinterpret_cast<LPARAM>(InitialPath.c_str());
    PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
    if (!chosen) return {};
    wchar_t path[MAX_PATH + 1] = {};
    std::wstring result;
    if (SHGetPathFromIDListW(chosen, path)) result = path;
    CoTaskMemFree(chosen);
    return result;
}

TScanWindow::TScanWindow(TPlatform& Fs, HWND Owner) : Session(*this, Fs) {
    // WM_INITDIALOG fills the handles and runs AppendTitleSuffix.
    CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_SCAN_WINDOW), Owner, DialogProc,
                       reinterpret_cast<LPARAM>(this));
    if (!Handle)
        throw std::runtime_error("the scan window cannot be created (error " +
                                 std::to_string(GetLastError()) + ")");
}

TScanWindow::~TScanWindow() {
    if (Handle) DestroyWindow(Handle);
    if (LabelFont_) DeleteObject(LabelFont_);
}

void TScanWindow::Show() {
    ShowWindow(Handle, SW_SHOW);
    SetForegroundWindow(Handle);
    SetFocus(LogBox);
}

void TScanWindow::Layout() {
    const int dpi = SystemDpi();
    auto scale = [dpi](LONG value) { return MulDiv(value, dpi, kDesignDpi); };
    for (const TDesignRect& row : kDesign) {
        const RECT& r = row.Rect;
        SetWindowPos(GetDlgItem(Handle, row.Id), nullptr, scale(r.left), scale(r.top),
                     scale(r.right - r.left), scale(r.bottom - r.top), SWP_NOZORDER | SWP_NOACTIVATE);
    }
    RECT frame = {0, 0, scale(kDesignClientWidth), scale(kDesignClientHeight)};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(Handle, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(Handle, GWL_EXSTYLE)));
    // Where it was designed, unless that runs off the work area of its
    // screen: then just enough nearer, so that all of it is seen.
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof monitor;
    const POINT designed = {kDesignLeft, kDesignTop};
    TWindowPosition at = {kDesignLeft, kDesignTop};
    if (GetMonitorInfoW(MonitorFromPoint(designed, MONITOR_DEFAULTTONEAREST), &monitor)) {
        const RECT& area = monitor.rcWork;
        at =
            FitOnScreen(kDesignLeft, kDesignTop, width, height, area.left, area.top, area.right, area.bottom);
    }
    SetWindowPos(Handle, nullptr, at.Left, at.Top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);

    LOGFONTW font = {};
    font.lfHeight = scale(kLabelFontHeight);
    font.lfWeight = FW_NORMAL;
    font.lfCharSet = GB2312_CHARSET;
    font.lfOutPrecision = OUT_DEFAULT_PRECIS;
    font.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    font.lfQuality = DEFAULT_QUALITY;
    font.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
    wcsncpy(font.lfFaceName, kLabelFontFace, LF_FACESIZE - 1);
    // Where the face is missing, the system's font mapper picks the nearest
    // font of the GB2312 character set.
    LabelFont_ = CreateFontIndirectW(&font);
    if (LabelFont_) SendMessageW(VersionLabel, WM_SETFONT, reinterpret_cast<WPARAM>(LabelFont_), FALSE);
}

void TScanWindow::AppendTitleSuffix() {
    SetWindowTextW(Handle, (WindowText(Handle) + kTitleSuffix).c_str());
}

void TScanWindow::StartClicked() {
    Session.Start(Utf8FromWide(WindowText(DirectoryBox)));
}

void TScanWindow::StopClicked() {
    Session.Stop();
}

void TScanWindow::BrowseClicked() {
    // The dialog opens at the folder in the box when there is one; cancelled,
    // it leaves the box as it was.
    std::wstring inBox = WideFromUtf8(ScanDirectoryFromText(Utf8FromWide(WindowText(DirectoryBox))));
    // The trimming leaves "C:" of "C:\", which names the drive's current
    // folder here: the dialog is given the root.
    if (inBox.size() == 2 && inBox[1] == L':') inBox += L'\\';
    const DWORD attributes = inBox.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(inBox.c_str());
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    const std::wstring chosen = OnBrowseFolder(folder ? inBox : std::wstring());
    if (!chosen.empty()) SetWindowTextW(DirectoryBox, chosen.c_str());
}

void TScanWindow::ShowCurrentFile(const std::string& text) {
    SetWindowTextW(CurrentFileBox, WideFromUtf8(text).c_str());
}

void TScanWindow::ClearLog() {
    Log_.Clear();
}

void TScanWindow::AddLogLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) Log_.Add(line);
    Log_.Flush();
}

void TScanWindow::SetButtons(bool startEnabled, bool stopEnabled) {
    SetButtonEnabled(StartButton, startEnabled);
    SetButtonEnabled(StopButton, stopEnabled);
}

void TScanWindow::ShowError(const std::string& text) {
    // Owned by the window, which stays disabled while the box is open.
    MessageBoxW(Handle, WideFromUtf8(text).c_str(), ApplicationTitle().c_str(), MB_OK | MB_ICONSTOP);
}

// The message queue has no cheap look at the program's own messages: they
// wait for the next full processing.
void TScanWindow::PumpEvents(bool postedOnly) {
    if (!postedOnly) ProcessMessages();
}

void TScanWindow::SetButtonEnabled(HWND Button, bool Enabled) {
    // A disabled control hands the focus to the window itself, from where Esc
    // still reaches Stop; Windows would leave no window with the focus.
    if (!Enabled && GetFocus() == Button) {
        FocusingForm_ = true;
        SetFocus(Handle);
        FocusingForm_ = false;
    }
    EnableWindow(Button, Enabled);
}

void TScanWindow::SelectInputMethod(bool Focused) {
    if (!Focused) {
        if (LayoutBeforeIme_) ActivateKeyboardLayout(LayoutBeforeIme_, 0);
        LayoutBeforeIme_ = nullptr;
        return;
    }
    const int count = GetKeyboardLayoutList(0, nullptr);
    std::vector<HKL> layouts(static_cast<std::size_t>(count > 0 ? count : 0));
    if (count > 0) layouts.resize(static_cast<std::size_t>(GetKeyboardLayoutList(count, layouts.data())));
    for (HKL layout : layouts) {
        wchar_t description[256] = {};
        if (ImmGetDescriptionW(layout, description, 255) == 0 || std::wstring(description) != kImeName)
            continue;
        const HKL current = GetKeyboardLayout(0);
        if (layout != current && ActivateKeyboardLayout(layout, 0)) LayoutBeforeIme_ = current;
        return;
    }
}

void TScanWindow::Close() {
    DestroyWindow(Handle);
}

bool TScanWindow::HandleKey(const MSG& Msg) {
    if (Msg.message != WM_KEYDOWN || !Handle || (Msg.hwnd != Handle && !IsChild(Handle, Msg.hwnd)))
        return false;
    const HWND focus = GetFocus();
    switch (Msg.wParam) {
        case VK_ESCAPE: {
            const bool modified =
                GetKeyState(VK_SHIFT) < 0 || GetKeyState(VK_CONTROL) < 0 || GetKeyState(VK_MENU) < 0;
            // Esc never closes the window.
            Session.EscapePressed(modified, focus == LogBox);
            return true;
        }
        case VK_RETURN:
            // A new line in the log box; no button is the default one.
            if (focus == LogBox) return false;
            if (focus == StartButton && IsWindowEnabled(StartButton))
                StartClicked();
            else if (focus == StopButton && IsWindowEnabled(StopButton))
                StopClicked();
            else if (focus == BrowseButton && IsWindowEnabled(BrowseButton))
                BrowseClicked();
            return true;
        default: return false;
    }
}

void TScanWindow::HandleMessage(MSG& Msg) {
    if (HandleKey(Msg)) return;
    if (Handle && IsDialogMessageW(Handle, &Msg)) return;
    TranslateMessage(&Msg);
    DispatchMessageW(&Msg);
}

void TScanWindow::ProcessMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        HandleMessage(msg);
    }
}

INT_PTR CALLBACK TScanWindow::DialogProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    TScanWindow* window = nullptr;
    if (Msg == WM_INITDIALOG) {
        window = reinterpret_cast<TScanWindow*>(LParam);
        SetWindowLongPtrW(Wnd, DWLP_USER, LParam);
        window->Handle = Wnd;
    } else {
        window = reinterpret_cast<TScanWindow*>(GetWindowLongPtrW(Wnd, DWLP_USER));
    }
    if (!window) return FALSE;
    // No exception may cross the system's frames.
    try {
        return window->HandleDialogMessage(Msg, WParam, LParam);
    } catch (const std::exception& error) {
        window->ShowError(ErrorBoxText(error.what()));
    } catch (...) {
        window->ShowError("");
    }
    return TRUE;
}

INT_PTR TScanWindow::HandleDialogMessage(UINT Msg, WPARAM WParam, LPARAM LParam) {
    switch (Msg) {
        case WM_INITDIALOG:
            LogBox = GetDlgItem(Handle, IDC_LOG_BOX);
            StartButton = GetDlgItem(Handle, IDC_START_BUTTON);
            StopButton = GetDlgItem(Handle, IDC_STOP_BUTTON);
            CurrentFileBox = GetDlgItem(Handle, IDC_CURRENT_FILE_BOX);
            DirectoryBox = GetDlgItem(Handle, IDC_DIRECTORY_BOX);
            BrowseButton = GetDlgItem(Handle, IDC_BROWSE_BUTTON);
            VersionLabel = GetDlgItem(Handle, IDC_VERSION_LABEL);
            CurrentFileLabel = GetDlgItem(Handle, IDC_CURRENT_FILE_LABEL);
            DirectoryLabel = GetDlgItem(Handle, IDC_DIRECTORY_LABEL);
            Log_ = TEditLog(LogBox);
            // A long scan's log is never cut at the box's default 30,000 characters.
            SendMessageW(LogBox, EM_SETLIMITTEXT, 0x7FFFFFFE, 0);
            Layout();
            AppendTitleSuffix();
            return FALSE;  // Show puts the focus into the log box
        case WM_COMMAND: {
            const auto control = reinterpret_cast<HWND>(LParam);
            const WORD code = HIWORD(WParam);
            if (code == BN_CLICKED && control && IsWindowEnabled(control)) {
                if (control == StartButton)
                    StartClicked();
                else if (control == StopButton)
                    StopClicked();
                else if (control == BrowseButton)
                    BrowseClicked();
            } else if ((code == EN_SETFOCUS || code == EN_KILLFOCUS) &&
                       (control == LogBox || control == CurrentFileBox || control == DirectoryBox)) {
                SelectInputMethod(code == EN_SETFOCUS);
            }
            return TRUE;
        }
        case WM_SETFOCUS:
            // The dialog would hand its focus on to a control.
            return FocusingForm_ ? TRUE : FALSE;
        case WM_CLOSE:
            // During a scan the request is only noted; the session closes the
            // window once the scan is over.
            if (Session.CloseRequested()) Close();
            return TRUE;
        case WM_ENDSESSION:
            // Logging off or shutting down ends the program at once, between two files.
            if (WParam) OnEndSession(0);
            return TRUE;
        case WM_DESTROY:
            if (QuitOnClose) PostQuitMessage(0);
            return TRUE;
        case WM_NCDESTROY:
            Handle = LogBox = StartButton = StopButton = CurrentFileBox = DirectoryBox = BrowseButton =
                VersionLabel = CurrentFileLabel = DirectoryLabel = nullptr;
            Log_ = TEditLog();
            return TRUE;
        default: return FALSE;
    }
}

TApplicationWindow::TApplicationWindow() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_VANTREL));
    windowClass.hIconSm =
        static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_VANTREL), IMAGE_ICON,
                                      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.lpszClassName = kApplicationClass;
    RegisterClassExW(&windowClass);
    // A window of no size in the middle of the screen: only its taskbar entry is seen.
    Handle = CreateWindowExW(WS_EX_APPWINDOW, kApplicationClass, ApplicationTitle().c_str(),
                             WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                             GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0,
                             nullptr, nullptr, instance, this);
    if (!Handle)
        throw std::runtime_error("the application window cannot be created (error " +
                                 std::to_string(GetLastError()) + ")");
    // The taskbar asks the window for its icons before it looks at the class.
    SendMessageW(Handle, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(windowClass.hIcon));
    SendMessageW(Handle, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(windowClass.hIconSm));
}

TApplicationWindow::~TApplicationWindow() {
    if (Handle) DestroyWindow(Handle);
}

void TApplicationWindow::SetMainWindow(HWND MainWindow) {
    MainWindow_ = MainWindow;
    ShowWindow(Handle, SW_SHOWNA);
}

LRESULT CALLBACK TApplicationWindow::WindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    if (Msg == WM_NCCREATE)
        SetWindowLongPtrW(
            Wnd, GWLP_USERDATA,
            reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(LParam)->lpCreateParams));
    auto* self = reinterpret_cast<TApplicationWindow*>(GetWindowLongPtrW(Wnd, GWLP_USERDATA));
    const HWND main = self ? self->MainWindow_ : nullptr;
    switch (Msg) {
        case WM_SYSCOMMAND:
            // The taskbar's close command closes the main window.
            if ((WParam & 0xFFF0) == SC_CLOSE && main) {
                PostMessageW(main, WM_CLOSE, 0, 0);
                return 0;
            }
            break;
        case WM_CLOSE:
            if (main) PostMessageW(main, WM_CLOSE, 0, 0);
            return 0;
        case WM_SETFOCUS:
            // Activated from the taskbar: the main window (or the box it has
            // open) takes over.
            if (main && IsWindowVisible(main)) {
                const HWND popup = GetLastActivePopup(main);
                SetFocus(IsWindowEnabled(main) || !popup ? main : popup);
                return 0;
            }
            break;
        case WM_NCDESTROY:
            if (self) self->Handle = nullptr;
            break;
        default: break;
    }
    return DefWindowProcW(Wnd, Msg, WParam, LParam);
}

int RunMessageLoop(TScanWindow& Window) {
    MSG msg;
    for (;;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) return static_cast<int>(msg.wParam);
        if (got == -1) return 1;
        Window.HandleMessage(msg);
    }
}

}  // namespace vantrel
