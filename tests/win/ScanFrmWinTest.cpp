// The scan window on Windows as a view of its scan session, driven with
// window messages: its design and resources, each session call landing on its
// control, clicks and keys reaching the session through the message loop,
// closing and logging off, the error box, the folder picker and the program
// itself. What the session does with them is tested with it
// (ScanSessionTest.cpp).
//
// Trees live in the temporary folder of the running system, which under Wine
// lies on drive C: of the prefix (the folder dialog cannot preselect folders
// on the drive that maps the Unix root).
#include "base/Errors.h"
#include "base/Text.h"
#include "ScanFrmIds.h"
#include "ScanFrmWin.h"
#include "ScriptedPlatform.h"
#include "VirusBytes.h"

#include <gtest/gtest.h>

#include <commctrl.h>
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

// Rectangles compare and print in the assertions (found by argument lookup).
inline bool operator==(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline std::ostream& operator<<(std::ostream& out, const RECT& r) {
    return out << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

using namespace vantrel;
using namespace vantrel::testing;

namespace {

/// A file of a listed virus size whose head matches no virus head: its head is
/// read, and nothing is done to it.
const std::string kCleanCandidate(4421, 'x');
/// A known virus file: listed size, known head.
const std::string kVirusFile = Sized(kHead2, 4421);

const std::vector<std::string> kAllFiles = {"a.fas", "b.fas", "c.fas", "d.fas", "e.fas"};
const std::vector<std::string> kUpToB = {"a.fas", "b.fas"};
const std::vector<std::string> kOnlyComplete = {kLogScanComplete};

std::wstring Text(HWND wnd) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(wnd)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(wnd, text.data(), static_cast<int>(text.size()))));
    return text;
}
std::string Utf8Text(HWND wnd) {
    return Utf8FromWide(Text(wnd));
}

/// Lines of a multi-line edit box's text, in UTF-8.
std::vector<std::string> Lines(const std::wstring& text) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(L"\r\n", start);
        lines.push_back(Utf8FromWide(text.substr(start, end - start)));
        if (end == std::wstring::npos) return lines;
        start = end + 2;
    }
}

/// A temporary folder built from {path, bytes} rows; a path ending in "/" is
/// a folder. Paths are given with "/" and handed out with "\".
class TGuiTree {
public:
    explicit TGuiTree(std::initializer_list<std::pair<std::string, std::string>> rows = {}) {
        static int counter = 0;
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, temp);
        std::wstring root = temp;
        if (!root.empty() && root.back() == L'\\') root.pop_back();
        root +=
            L"\\vantrel-gui-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
        Root = Utf8FromWide(root);
        std::filesystem::remove_all(Fs(Root));
        std::filesystem::create_directories(Fs(Root));
        for (const auto& [path, bytes] : rows) Add(path, bytes);
    }
    ~TGuiTree() {
        std::error_code ignored;
        std::filesystem::remove_all(Fs(Root), ignored);
    }
    void Add(const std::string& relative, const std::string& bytes = "") {
        const std::filesystem::path full = Fs(Path(relative));
        if (!relative.empty() && relative.back() == '/') {
            std::filesystem::create_directories(full);
            return;
        }
        std::filesystem::create_directories(full.parent_path());
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string Path(std::string relative) const {
        if (!relative.empty() && relative.back() == '/') relative.pop_back();
        std::replace(relative.begin(), relative.end(), '/', '\\');
        return relative.empty() ? Root : Root + "\\" + relative;
    }
    bool Exists(const std::string& relative) const { return std::filesystem::exists(Fs(Path(relative))); }
    static std::filesystem::path Fs(const std::string& utf8) {
        return std::filesystem::path(WideFromUtf8(utf8));
    }

    std::string Root;
};

/// Messages posted from inside a file's checks are processed after that file
/// once the window's shortest interval between two processings has passed.
void LetTheMessageIntervalPass() {
    Sleep(static_cast<DWORD>(TScanSession::kEventInterval.count()) + 1);
}

/// Posts a click to a button: handled when the window next processes its
/// messages, as a user's click would be.
void PostClick(HWND button) {
    PostMessageW(button, BM_CLICK, 0, 0);
    LetTheMessageIntervalPass();
}

/// Posts a key press to the window that has the keyboard focus.
void PostKey(WPARAM key, LPARAM flags = 0) {
    const HWND focus = GetFocus();
    ASSERT_NE(focus, nullptr);
    PostMessageW(focus, WM_KEYDOWN, key, 1 | flags);
    PostMessageW(focus, WM_KEYUP, key, 1 | flags | (1u << 30) | (1u << 31));
    LetTheMessageIntervalPass();
}

/// Holds modifier keys down in the thread's keyboard state while it lives.
class THeldKeys {
public:
    explicit THeldKeys(const std::vector<int>& keys) {
        GetKeyboardState(Saved_);
        BYTE state[256];
        std::copy(std::begin(Saved_), std::end(Saved_), state);
        for (int key : keys) state[key] = 0x80;
        SetKeyboardState(state);
    }
    ~THeldKeys() { SetKeyboardState(Saved_); }

private:
    BYTE Saved_[256];
};

/// A window over a temporary tree of candidate files a.fas .. e.fas, shown and
/// active, its directory box naming the tree.
struct TWindow {
    using TRows = std::initializer_list<std::pair<std::string, std::string>>;
    explicit TWindow(TRows rows = {{"a.fas", kCleanCandidate},
                                   {"b.fas", kCleanCandidate},
                                   {"c.fas", kCleanCandidate},
                                   {"d.fas", kCleanCandidate},
                                   {"e.fas", kCleanCandidate}})
        : Tree(rows), Form(Fs) {
        SetWindowTextW(Form.DirectoryBox, WideFromUtf8(Tree.Root).c_str());
        Form.Show();
        Form.ProcessMessages();
    }
    /// The log's lines without the summary line that ends a scan (its counts
    /// are the session's, tested with it).
    std::vector<std::string> Log() const {
        std::vector<std::string> lines = Lines(Text(Form.LogBox));
        if (!lines.empty() && lines.back().starts_with("Scan result: ")) lines.pop_back();
        return lines;
    }
    std::string Line(const char* prefix, const std::string& relative) const {
        return prefix + Tree.Path(relative);
    }
    /// Whether the buttons are as when idle (Start on, Stop off) or scanning.
    bool Idle() const { return IsWindowEnabled(Form.StartButton) && !IsWindowEnabled(Form.StopButton); }
    bool ScanningButtons() const {
        return !IsWindowEnabled(Form.StartButton) && IsWindowEnabled(Form.StopButton);
    }
    void ClickStart() { SendMessageW(Form.StartButton, BM_CLICK, 0, 0); }

    TGuiTree Tree;
    TScriptedPlatform Fs;
    TScanWindow Form;
};

/// Runs the message loop as the program does, starting with `first`; returns
/// its exit code, or 99 when it has not ended after 10 seconds.
int RunProgramLoop(TScanWindow& form, const std::function<void()>& first) {
    static std::function<void()> pending;
    pending = first;
    const UINT_PTR start = SetTimer(nullptr, 0, 0, [](HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        pending();
    });
    const UINT_PTR watchdog =
        SetTimer(nullptr, 0, 10000, [](HWND, UINT, UINT_PTR, DWORD) { PostQuitMessage(99); });
    const int code = RunMessageLoop(form);
    KillTimer(nullptr, start);
    KillTimer(nullptr, watchdog);
    return code;
}

/// Runs `onActivate` on each window of this thread that is about to be
/// activated (a message box, the folder dialog) while it lives.
class TActivationHook {
public:
    explicit TActivationHook(std::function<void(HWND)> onActivate) {
        Current_ = std::move(onActivate);
        Hook_ = SetWindowsHookExW(WH_CBT, Proc, nullptr, GetCurrentThreadId());
    }
    ~TActivationHook() {
        UnhookWindowsHookEx(Hook_);
        Current_ = nullptr;
    }

private:
    static LRESULT CALLBACK Proc(int code, WPARAM wParam, LPARAM lParam) {
        if (code == HCBT_ACTIVATE && Current_) Current_(reinterpret_cast<HWND>(wParam));
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    static inline std::function<void(HWND)> Current_;
    HHOOK Hook_;
};

std::wstring ClassOf(HWND wnd) {
    wchar_t name[64] = {};
    GetClassNameW(wnd, name, 63);
    return name;
}

LOGFONTW FontOf(HWND wnd) {
    LOGFONTW font = {};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(wnd, WM_GETFONT, 0, 0)), sizeof font, &font);
    return font;
}

int Scaled(int value) {
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return MulDiv(value, dpi, 96);
}

/// A control's rectangle in its window's client pixels.
RECT ClientRect(HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// ---------------------------------------------------------------- design

TEST(ScanWindowDesign, Window) {
    TScriptedPlatform fs;
    TScanWindow form(fs);
    EXPECT_EQ(Text(form.Handle), L"Vantrel BY JVQ");
    EXPECT_FALSE(IsWindowVisible(form.Handle)) << "created hidden, shown by the program";
    RECT client;
    GetClientRect(form.Handle, &client);
    EXPECT_EQ(client.right, Scaled(688));
    EXPECT_EQ(client.bottom, Scaled(453));
    // At (434, 210) where that fits on the screen, else moved just enough.
    RECT frame;
    GetWindowRect(form.Handle, &frame);
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof monitor;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(form.Handle, MONITOR_DEFAULTTONEAREST), &monitor));
    const RECT& area = monitor.rcWork;
    const TWindowPosition at = FitOnScreen(434, 210, frame.right - frame.left, frame.bottom - frame.top,
                                           area.left, area.top, area.right, area.bottom);
    EXPECT_EQ(frame.left, at.Left);
    EXPECT_EQ(frame.top, at.Top);
    EXPECT_TRUE(frame.right <= area.right && frame.bottom <= area.bottom) << "all of it on the screen";

    // A fixed dialog frame with the system menu and the close box only.
    const LONG_PTR style = GetWindowLongPtrW(form.Handle, GWL_STYLE);
    const LONG_PTR exStyle = GetWindowLongPtrW(form.Handle, GWL_EXSTYLE);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
    EXPECT_TRUE(exStyle & WS_EX_DLGMODALFRAME);
    EXPECT_FALSE(exStyle & WS_EX_APPWINDOW);
    // No icon in the title bar.
    EXPECT_EQ(SendMessageW(form.Handle, WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_EQ(SendMessageW(form.Handle, WM_GETICON, ICON_BIG, 0), 0);

    const LOGFONTW font = FontOf(form.Handle);
    EXPECT_EQ(std::wstring(font.lfFaceName), L"MS Sans Serif");
    EXPECT_EQ(font.lfHeight, -Scaled(11));
    const LOGFONTW label = FontOf(form.VersionLabel);
    EXPECT_EQ(std::wstring(label.lfFaceName), L"宋体-方正超大字符集");
    EXPECT_EQ(label.lfCharSet, GB2312_CHARSET);
    EXPECT_EQ(label.lfHeight, -Scaled(16));

    // The program icon: 32 x 32.
    const HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_VANTREL));
    ASSERT_NE(icon, nullptr);
    ICONINFO info = {};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP mask = {};
    GetObjectW(info.hbmMask, sizeof mask, &mask);
    EXPECT_EQ(mask.bmWidth, 32);
    EXPECT_EQ(mask.bmHeight, info.hbmColor ? 32 : 64);
    DeleteObject(info.hbmMask);
    if (info.hbmColor) DeleteObject(info.hbmColor);
}

struct TControlRow {
    int Id;
    const wchar_t* Class;
    RECT Rect;
    const wchar_t* Text;
    bool Enabled;
    bool TabStop;
    LONG_PTR StyleSet;    // style bits that must be set
    LONG_PTR StyleClear;  // style bits that must be clear
};

class ScanWindowControls : public ::testing::TestWithParam<TControlRow> {};

TEST_P(ScanWindowControls, AsDesigned) {
    const TControlRow& row = GetParam();
    TScriptedPlatform fs;
    TScanWindow form(fs);
    const HWND control = GetDlgItem(form.Handle, row.Id);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(ClassOf(control), row.Class);
    const RECT expected = {Scaled(row.Rect.left), Scaled(row.Rect.top), Scaled(row.Rect.right),
                           Scaled(row.Rect.bottom)};
    EXPECT_EQ(ClientRect(control), expected);
    EXPECT_EQ(Text(control), row.Text);
    EXPECT_EQ(bool(IsWindowEnabled(control)), row.Enabled);
    const LONG_PTR style = GetWindowLongPtrW(control, GWL_STYLE);
    EXPECT_EQ(bool(style & WS_TABSTOP), row.TabStop);
    EXPECT_EQ(style & row.StyleSet, row.StyleSet);
    EXPECT_EQ(style & row.StyleClear, 0);
    // No button is the default one, and no caption has an accelerator key.
    if (row.Class == std::wstring(L"Button")) {
        EXPECT_EQ(style & 0x0F, BS_PUSHBUTTON);
    }
    EXPECT_EQ(std::wstring(row.Text).find(L'&'), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Design, ScanWindowControls,
    ::testing::Values(
        // The log box: vertical scroll bar, lines wrapped at its width, the user may type.
        TControlRow{IDC_LOG_BOX,
                    L"Edit",
                    {48, 160, 657, 401},
                    L"",
                    true,
                    true,
                    ES_MULTILINE | ES_WANTRETURN | WS_VSCROLL,
                    ES_READONLY | WS_HSCROLL | ES_AUTOHSCROLL},
        TControlRow{IDC_START_BUTTON, L"Button", {56, 416, 137, 441}, L"开始扫描", true, true, 0, 0},
        TControlRow{IDC_STOP_BUTTON, L"Button", {192, 416, 273, 441}, L"停止扫描", false, true, 0, 0},
        TControlRow{IDC_CURRENT_FILE_BOX, L"Edit", {48, 128, 657, 149}, L"", false, true, 0, ES_MULTILINE},
        TControlRow{IDC_DIRECTORY_BOX,
                    L"Edit",
                    {48, 72, 617, 93},
                    L"C:\\",
                    true,
                    true,
                    0,
                    ES_MULTILINE | ES_READONLY},
        TControlRow{IDC_BROWSE_BUTTON, L"Button", {624, 72, 657, 97}, L"...", true, true, 0, 0},
        TControlRow{IDC_VERSION_LABEL,
                    L"Static",
                    {48, 8, 321, 33},
                    L"内部测试版本 1.62 [2011-03-30]",
                    true,
                    false,
                    SS_LEFTNOWORDWRAP | SS_NOPREFIX,
                    0},
        TControlRow{IDC_DIRECTORY_LABEL,
                    L"Static",
                    {48, 48, 169, 61},
                    L"选择扫描目录:",
                    true,
                    false,
                    SS_LEFTNOWORDWRAP | SS_NOPREFIX,
                    0},
        TControlRow{IDC_CURRENT_FILE_LABEL,
                    L"Static",
                    {48, 104, 169, 117},
                    L"正在扫描的文件:",
                    true,
                    false,
                    SS_LEFTNOWORDWRAP | SS_NOPREFIX,
                    0}),
    [](const ::testing::TestParamInfo<TControlRow>& info) { return "Id" + std::to_string(info.param.Id); });

TEST(ScanWindowDesign, TaskbarEntry) {
    // The program's own window stands for it in the taskbar: the application
    // title and the icon. It owns the scan window and hands it the taskbar's
    // close command.
    TScriptedPlatform fs;
    TApplicationWindow application;
    TScanWindow form(fs, application.Handle);
    application.SetMainWindow(form.Handle);
    form.Show();
    EXPECT_EQ(Text(application.Handle), L"Win_window_tests");
    EXPECT_TRUE(IsWindowVisible(application.Handle));
    EXPECT_TRUE(GetWindowLongPtrW(application.Handle, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_NE(SendMessageW(application.Handle, WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(SendMessageW(application.Handle, WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_EQ(GetWindow(form.Handle, GW_OWNER), application.Handle);
    RECT entry;
    GetWindowRect(application.Handle, &entry);
    EXPECT_EQ(entry.right - entry.left, 0);
    EXPECT_EQ(entry.bottom - entry.top, 0);

    const HWND scanWindow = form.Handle;
    SendMessageW(application.Handle, WM_SYSCOMMAND, SC_CLOSE, 0);
    form.ProcessMessages();
    EXPECT_FALSE(IsWindow(scanWindow));
    EXPECT_TRUE(IsWindow(application.Handle));
}

TEST(ScanWindowDesign, TabOrderAndFirstFocus) {
    TWindow window;
    TScanWindow& form = window.Form;
    EXPECT_EQ(GetFocus(), form.LogBox);

    // The controls in the design's order, the first six being tab stops.
    std::vector<HWND> order;
    for (HWND w = GetWindow(form.Handle, GW_CHILD); w; w = GetWindow(w, GW_HWNDNEXT)) order.push_back(w);
    EXPECT_EQ(order, (std::vector<HWND>{form.LogBox, form.StartButton, form.StopButton, form.CurrentFileBox,
                                        form.DirectoryBox, form.BrowseButton, form.VersionLabel,
                                        form.DirectoryLabel, form.CurrentFileLabel}));

    // Tab walks the controls that can take the focus; the log box hands Tab on.
    std::vector<HWND> visited;
    for (int i = 0; i < 4; ++i) {
        PostKey(VK_TAB);
        form.ProcessMessages();
        visited.push_back(GetFocus());
    }
    EXPECT_EQ(visited,
              (std::vector<HWND>{form.StartButton, form.DirectoryBox, form.BrowseButton, form.LogBox}));
    EXPECT_EQ(Text(form.LogBox), L"");
    // A long scan's log is never cut.
    EXPECT_GE(static_cast<unsigned long long>(SendMessageW(form.LogBox, EM_GETLIMITTEXT, 0, 0)),
              0x7FFFFFFEull);
}

TEST(ScanWindowDesign, ApplicationTitle) {
    const std::vector<std::pair<std::wstring, std::wstring>> rows = {
        {L"C:\\Program Files\\Vantrel\\vantrel.exe", L"Vantrel"},
        {L"C:\\TOOLS\\VANTREL.EXE", L"Vantrel"},
        {L"\\\\srv\\tools\\my.prog.exe", L"My"},
        {L"vAnTrEl", L"Vantrel"},
        {L"D:/cad/Scan.exe", L"Scan"},
    };
    for (const auto& [program, title] : rows)
        EXPECT_EQ(ApplicationTitle(program), title) << Utf8FromWide(program);
    EXPECT_EQ(ApplicationTitle(), L"Win_window_tests");
}

// ---------------------------------------------------------------- scanning

TEST(ScanWindowScan, ButtonStatesThroughAScan) {
    TWindow window;
    EXPECT_TRUE(window.Idle());
    std::vector<std::pair<bool, bool>> during;  // Start, Stop at each file
    window.Fs.OnReadHead = [&](const std::string&) {
        during.emplace_back(IsWindowEnabled(window.Form.StartButton),
                            IsWindowEnabled(window.Form.StopButton));
    };
    window.ClickStart();
    EXPECT_EQ(during, (std::vector<std::pair<bool, bool>>(5, {false, true})));
    EXPECT_TRUE(window.Idle());
    EXPECT_EQ(window.Fs.HeadsRead, kAllFiles);
    EXPECT_EQ(window.Log(), kOnlyComplete);
    EXPECT_EQ(Utf8Text(window.Form.CurrentFileBox), window.Tree.Path("e.fas"));

    // Start again: the log is cleared at once, the current-file box keeps the
    // last path until the next file is shown.
    std::vector<std::string> logAtFirstFile = {"not seen"};
    std::string shownAtFirstFile;
    window.Fs.OnReadHead = [&](const std::string& name) {
        if (name != "a.fas") return;
        logAtFirstFile = window.Log();
        shownAtFirstFile = Utf8Text(window.Form.CurrentFileBox);
    };
    window.ClickStart();
    EXPECT_EQ(logAtFirstFile, std::vector<std::string>());
    EXPECT_EQ(shownAtFirstFile, window.Tree.Path("e.fas"));
    EXPECT_EQ(window.Log(), kOnlyComplete);
}

TEST(ScanWindowScan, LogShowsEveryActionThenScanComplete) {
    // Many actions in quick succession: every line lands, in order, whatever
    // the window's painting rate.
    TWindow window({});
    std::vector<std::string> expected;
    for (int i = 0; i < 60; ++i) {
        const std::string name = std::string("v") + char('0' + i / 10) + char('0' + i % 10) + ".fas";
        window.Tree.Add(name, kVirusFile);
        expected.push_back(window.Line(kLogDeleted, name));
    }
    window.Tree.Add("w.lsp", "(princ)\r\n");
    expected.push_back(window.Line(kLogChecking, "w.lsp"));
    window.ClickStart();
    const std::vector<std::string> log = window.Log();
    ASSERT_GE(log.size(), 62u);
    // The LISP scanner may add lines of its own after "checking".
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 61), expected);
    EXPECT_EQ(log.back(), kLogScanComplete);
    EXPECT_FALSE(window.Tree.Exists("v00.fas"));
    EXPECT_FALSE(window.Tree.Exists("v59.fas"));
    EXPECT_EQ(Utf8Text(window.Form.CurrentFileBox), window.Tree.Path("w.lsp"));
}

TEST(ScanWindowScan, ChineseFolderAndFileNames) {
    // The directory box's text reaches the walker as UTF-8, and the log shows
    // the names as they are.
    TWindow window({{"图纸/病毒.fas", kVirusFile}, {"图纸/说明.txt", "x"}});
    SetWindowTextW(window.Form.DirectoryBox, (WideFromUtf8(window.Tree.Root) + L"\\图纸\\").c_str());
    window.ClickStart();
    EXPECT_EQ(window.Log(),
              (std::vector<std::string>{window.Line(kLogDeleted, "图纸/病毒.fas"), kLogScanComplete}));
    EXPECT_EQ(Text(window.Form.CurrentFileBox), WideFromUtf8(window.Tree.Path("图纸/说明.txt")));
}

TEST(ScanWindowScan, LogScrollsToEachNewLine) {
    TWindow window({});
    TEditLog log(window.Form.LogBox);
    for (int i = 0; i < 100; ++i) log.Add("line " + std::to_string(i));
    log.Flush();
    auto lastLineVisible = [&] {
        RECT box;
        GetClientRect(window.Form.LogBox, &box);
        const LRESULT first = SendMessageW(window.Form.LogBox, EM_GETFIRSTVISIBLELINE, 0, 0);
        const LRESULT count = SendMessageW(window.Form.LogBox, EM_GETLINECOUNT, 0, 0);
        const LRESULT lastStart = SendMessageW(window.Form.LogBox, EM_LINEINDEX, count - 1, 0);
        const LRESULT where = SendMessageW(window.Form.LogBox, EM_POSFROMCHAR, lastStart, 0);
        return first > 0 && short(HIWORD(where)) >= 0 && short(HIWORD(where)) < box.bottom;
    };
    EXPECT_TRUE(lastLineVisible());
    // Also when the user has scrolled away to read.
    SendMessageW(window.Form.LogBox, WM_VSCROLL, SB_TOP, 0);
    ASSERT_EQ(SendMessageW(window.Form.LogBox, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
    log.Add("last");
    log.Flush();
    EXPECT_TRUE(lastLineVisible());
    EXPECT_EQ(window.Log().size(), 101u);
    EXPECT_EQ(window.Log().back(), "last");
}

TEST(ScanWindowScan, LogTakesMoreThanTheDefaultLimit) {
    // An edit box holds 30,000 characters unless told otherwise.
    TWindow window({});
    TEditLog log(window.Form.LogBox);
    const std::string line(99, 'x');
    for (int i = 0; i < 500; ++i) log.Add(line);
    log.Flush();
    EXPECT_EQ(window.Log().size(), 500u);
    EXPECT_EQ(GetWindowTextLengthW(window.Form.LogBox), 500 * 99 + 499 * 2);
}

TEST(ScanWindowScan, StopPressedDuringAFile) {
    // A click posted while a file is checked reaches Stop through the message queue
    // before the next file.
    TWindow window;
    window.Fs.OnReadHead = [&](const std::string& name) {
        if (name == "b.fas") PostClick(window.Form.StopButton);
    };
    window.ClickStart();
    EXPECT_EQ(window.Fs.HeadsRead, kUpToB);
    EXPECT_EQ(window.Log(), kOnlyComplete);
    EXPECT_TRUE(window.Idle());
    EXPECT_EQ(Utf8Text(window.Form.CurrentFileBox), window.Tree.Path("b.fas"));
}

struct TEscapeRow {
    const char* Name;
    int Focus;  // control identifier, 0 for the window itself
    std::vector<int> Held;
    bool Stops;
};

class ScanWindowEscape : public ::testing::TestWithParam<TEscapeRow> {};

TEST_P(ScanWindowEscape, DuringAScan) {
    const TEscapeRow& row = GetParam();
    TWindow window;
    const HWND focus = row.Focus ? GetDlgItem(window.Form.Handle, row.Focus) : window.Form.Handle;
    HWND focusAtB = nullptr;
    std::optional<THeldKeys> held;
    window.Fs.OnReadHead = [&](const std::string& name) {
        if (name == "a.fas") SetFocus(focus);
        if (name == "b.fas") {
            focusAtB = GetFocus();
            held.emplace(row.Held);
            PostKey(VK_ESCAPE);
        }
    };
    window.ClickStart();
    held.reset();
    EXPECT_EQ(focusAtB, focus);
    EXPECT_EQ(window.Fs.HeadsRead, row.Stops ? kUpToB : kAllFiles);
    EXPECT_EQ(window.Log(), kOnlyComplete);
    EXPECT_TRUE(window.Idle());
    EXPECT_TRUE(IsWindow(window.Form.Handle) && IsWindowVisible(window.Form.Handle))
        << "Esc never closes the window";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ScanWindowEscape,
    ::testing::Values(
        TEscapeRow{"window", 0, {}, true}, TEscapeRow{"directory_box", IDC_DIRECTORY_BOX, {}, true},
        TEscapeRow{"browse_button", IDC_BROWSE_BUTTON, {}, true},
        TEscapeRow{"Stop_button", IDC_STOP_BUTTON, {}, true}, TEscapeRow{"log_box", IDC_LOG_BOX, {}, false},
        TEscapeRow{"Shift", 0, {VK_SHIFT, VK_LSHIFT}, false},
        TEscapeRow{"Ctrl", 0, {VK_CONTROL, VK_LCONTROL}, false},
        TEscapeRow{"Alt", 0, {VK_MENU, VK_LMENU}, false},
        TEscapeRow{"Ctrl_in_the_directory_box", IDC_DIRECTORY_BOX, {VK_CONTROL, VK_LCONTROL}, false}),
    [](const ::testing::TestParamInfo<TEscapeRow>& info) { return std::string(info.param.Name); });

TEST(ScanWindowKeys, EscapeAfterClickingStartReachesStop) {
    // A click on Start moves the focus to Start; disabling Start hands it to
    // the window, where Esc reaches Stop.
    TWindow window;
    EXPECT_EQ(GetFocus(), window.Form.LogBox);
    HWND focusDuringScan = nullptr;
    window.Fs.OnReadHead = [&](const std::string& name) {
        if (name != "b.fas") return;
        focusDuringScan = GetFocus();
        PostKey(VK_ESCAPE);
    };
    window.ClickStart();
    EXPECT_EQ(focusDuringScan, window.Form.Handle);
    EXPECT_EQ(window.Fs.HeadsRead, kUpToB);
    EXPECT_TRUE(window.Idle());
}

struct TEnterRow {
    const char* Name;
    int Focus;  // control identifier, 0 for the window itself
    bool Scans;
    bool Browses;
};

class ScanWindowEnter : public ::testing::TestWithParam<TEnterRow> {};

TEST_P(ScanWindowEnter, PressesTheFocusedButtonOnly) {
    const TEnterRow& row = GetParam();
    // The main Enter key and the keypad's (an extended key).
    for (LPARAM flags : {LPARAM(0), LPARAM(KF_EXTENDED) << 16}) {
        TWindow window;
        const std::wstring directory = Text(window.Form.DirectoryBox);
        int browsed = 0;
        window.Form.OnBrowseFolder = [&](const std::wstring&) {
            ++browsed;
            return directory;
        };
        SetFocus(row.Focus ? GetDlgItem(window.Form.Handle, row.Focus) : window.Form.Handle);
        PostKey(VK_RETURN, flags);
        window.Form.ProcessMessages();
        EXPECT_EQ(window.Fs.HeadsRead, row.Scans ? kAllFiles : std::vector<std::string>());
        const std::vector<std::string> log = window.Log();
        EXPECT_EQ(!log.empty() && log.back() == kLogScanComplete, row.Scans);
        EXPECT_EQ(browsed, row.Browses ? 1 : 0);
        EXPECT_EQ(Text(window.Form.DirectoryBox), directory);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, ScanWindowEnter,
                         ::testing::Values(TEnterRow{"Start", IDC_START_BUTTON, true, false},
                                           TEnterRow{"browse", IDC_BROWSE_BUTTON, false, true},
                                           TEnterRow{"directory_box", IDC_DIRECTORY_BOX, false, false},
                                           TEnterRow{"log_box", IDC_LOG_BOX, false, false},
                                           TEnterRow{"window", 0, false, false}),
                         [](const ::testing::TestParamInfo<TEnterRow>& info) {
                             return std::string(info.param.Name);
                         });

// ---------------------------------------------------------------- closing

TEST(ScanWindowClose, DuringAScanWaitsForTheEnd) {
    TWindow window;
    window.Form.QuitOnClose = true;
    const HWND form = window.Form.Handle;
    bool visibleAfterRequest = false;
    bool stopUsableAfterRequest = false;
    window.Fs.OnReadHead = [&](const std::string& name) {
        if (name == "b.fas") {
            PostMessageW(form, WM_CLOSE, 0, 0);
            LetTheMessageIntervalPass();
        }
        if (name == "d.fas") {
            visibleAfterRequest = IsWindowVisible(form);
            stopUsableAfterRequest = window.ScanningButtons();
        }
    };
    // The program ends when its message loop does, here within the watchdog's time.
    EXPECT_EQ(RunProgramLoop(window.Form, [&] { PostMessageW(window.Form.StartButton, BM_CLICK, 0, 0); }), 0);
    EXPECT_TRUE(visibleAfterRequest);
    EXPECT_TRUE(stopUsableAfterRequest);
    EXPECT_FALSE(IsWindow(form));
    EXPECT_EQ(window.Form.Handle, nullptr);
}

TEST(ScanWindowClose, WhileIdleClosesAtOnce) {
    TWindow window;
    window.Form.QuitOnClose = true;
    const HWND form = window.Form.Handle;
    EXPECT_EQ(RunProgramLoop(window.Form, [&] { PostMessageW(form, WM_CLOSE, 0, 0); }), 0);
    EXPECT_FALSE(IsWindow(form));
    EXPECT_TRUE(window.Fs.HeadsRead.empty());
}

TEST(ScanWindowClose, LoggingOffEndsTheProgramBetweenTwoFiles) {
    TWindow window;
    std::vector<std::vector<std::string>> exits;  // files checked at each exit request
    std::vector<UINT> codes;
    window.Form.OnEndSession = [&](UINT code) {
        codes.push_back(code);
        exits.push_back(window.Fs.HeadsRead);
    };
    window.Fs.OnReadHead = [&](const std::string& name) {
        if (name == "b.fas") {
            PostMessageW(window.Form.Handle, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
            PostMessageW(window.Form.Handle, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
            LetTheMessageIntervalPass();
        }
        // A session that goes on (another program refused) changes nothing.
        if (name == "c.fas") {
            PostMessageW(window.Form.Handle, WM_ENDSESSION, FALSE, 0);
            LetTheMessageIntervalPass();
        }
    };
    window.ClickStart();
    EXPECT_EQ(codes, std::vector<UINT>{0});
    EXPECT_EQ(exits, std::vector<std::vector<std::string>>{kUpToB});
}

// ---------------------------------------------------------------- error box

/// Whether a static control of `box` shows `icon`.
bool ShowsIcon(HWND box, HICON icon) {
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        const bool isIcon =
            ClassOf(child) == L"Static" && (GetWindowLongPtrW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON;
        if (isIcon && reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0)) == icon) return true;
    }
    return false;
}

TEST(ScanWindowError, IsShownInABoxOwnedByTheWindow) {
    // The box opens nested in the scan, as the session ends it on the error.
    TWindow window({{"a.fas", kVirusFile}, {"b.fas", kCleanCandidate}, {"c.fas", kCleanCandidate}});
    window.Fs.Fail(TOp::OpenFile, window.Tree.Path("b.fas"), 32);

    struct TSeen {
        int Boxes = 0;
        std::wstring Title, Text;
        bool StopIcon = false;
        bool OkOnly = false;
        HWND Owner = nullptr;
        bool WindowDisabled = false;
    } seen;
    // The real box, seen as it opens and confirmed with OK.
    TActivationHook hook([&](HWND box) {
        if (ClassOf(box) != L"#32770" || box == window.Form.Handle) return;
        ++seen.Boxes;
        seen.Title = Text(box);
        seen.Text = Text(GetDlgItem(box, 0xFFFF));
        seen.StopIcon = ShowsIcon(box, LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_HAND)));
        auto shown = [&](int id) { return GetDlgItem(box, id) && IsWindowVisible(GetDlgItem(box, id)); };
        seen.OkOnly = GetDlgItem(box, IDOK) && !shown(IDCANCEL) && !shown(IDYES) && !shown(IDNO) &&
                      !shown(IDRETRY) && !shown(IDABORT) && !shown(IDIGNORE);
        seen.Owner = GetWindow(box, GW_OWNER);
        seen.WindowDisabled = !IsWindowEnabled(window.Form.Handle);
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    window.ClickStart();

    EXPECT_EQ(seen.Boxes, 1);
    // The application title of this program file, win_window_tests.exe.
    EXPECT_EQ(seen.Title, L"Win_window_tests");
    const std::string ended = TScanSession::kEndedOnError + window.Tree.Path("b.fas") + ": I/O error 32";
    EXPECT_EQ(seen.Text, WideFromUtf8(ended + "."));
    EXPECT_TRUE(seen.StopIcon);
    EXPECT_TRUE(seen.OkOnly);
    EXPECT_EQ(seen.Owner, window.Form.Handle);
    EXPECT_TRUE(seen.WindowDisabled);
    EXPECT_TRUE(IsWindowEnabled(window.Form.Handle)) << "enabled again when the box is closed";
}

// ---------------------------------------------------------------- language

/// The window's summary line and error box in the user's UI language, which
/// the program chooses at start-up (SetUpMessages); the log's action lines
/// the same in every language. The suite runs in English; ctest runs these
/// cases once more with VANTREL_EXPECT_CHINESE set, under a Chinese locale,
/// which Wine makes the user's UI language.
TEST(ScanWindowLanguage, SummaryAndErrorBoxFollowTheUiLanguage) {
    const bool chinese = std::getenv("VANTREL_EXPECT_CHINESE") != nullptr;
    ASSERT_EQ(PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE, chinese)
        << "the UI language is " << std::hex << GetUserDefaultUILanguage();
    SetUpMessages();
    struct TEnglishAfter {
        ~TEnglishAfter() { UseEnglishMessages(); }
    } englishAfter;

    TWindow window({{"a.fas", kVirusFile}, {"b.fas", kCleanCandidate}});
    window.ClickStart();
    const std::vector<std::string> log = Lines(Text(window.Form.LogBox));
    ASSERT_EQ(log.size(), 3u) << Utf8Text(window.Form.LogBox);
    EXPECT_EQ(log[0], window.Line(kLogDeleted, "a.fas"));
    EXPECT_EQ(log[1], kLogScanComplete);
    EXPECT_EQ(log[2], chinese
                          ? "扫描结果: 文件 2 个，LISP 源文件 0 个，已删除 1 个，已清除 0 个，删除失败 0 个，"
                            "无法访问 0 个"
                          : "Scan result: 2 files, 0 LISP sources, 1 deleted, 0 cleaned, 0 failed "
                            "deletions, 0 could not be read");

    // The error box of an empty directory box.
    std::wstring text;
    TActivationHook hook([&](HWND box) {
        if (ClassOf(box) != L"#32770" || box == window.Form.Handle) return;
        text = Text(GetDlgItem(box, 0xFFFF));
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    SetWindowTextW(window.Form.DirectoryBox, L"");
    window.ClickStart();
    EXPECT_EQ(Utf8FromWide(text), chinese ? "请输入需要扫描的目录" : "Please enter the folder to scan");
}

// ---------------------------------------------------------------- folder picker

class ScanWindowBrowse : public ::testing::TestWithParam<std::wstring> {};

TEST_P(ScanWindowBrowse, FillsTheDirectoryBox) {
    const std::wstring chosen = GetParam();
    for (bool boxHoldsAFolder : {true, false}) {
        SCOPED_TRACE(boxHoldsAFolder ? "a folder in the box" : "no such folder in the box");
        TGuiTree tree;
        const std::wstring box = WideFromUtf8(boxHoldsAFolder ? tree.Root : tree.Path("gone"));
        TScriptedPlatform fs;
        TScanWindow form(fs);
        SetWindowTextW(form.DirectoryBox, box.c_str());
        std::vector<std::wstring> initialPaths;
        form.OnBrowseFolder = [&](const std::wstring& initialPath) {
            initialPaths.push_back(initialPath);
            return chosen;
        };
        SendMessageW(form.BrowseButton, BM_CLICK, 0, 0);
        // The dialog opens at the folder in the box, when there is one; a
        // cancelled dialog leaves the box as it was.
        EXPECT_EQ(initialPaths, std::vector<std::wstring>{boxHoldsAFolder ? box : L""});
        EXPECT_EQ(Text(form.DirectoryBox), chosen.empty() ? box : chosen);
    }
}

INSTANTIATE_TEST_SUITE_P(Picker, ScanWindowBrowse, ::testing::Values(L"C:\\CAD\\Support", L""),
                         [](const ::testing::TestParamInfo<std::wstring>& info) {
                             return info.param.empty() ? std::string("cancelled") : std::string("a_folder");
                         });

TEST(ScanWindowBrowse, ADriveRootInTheBoxOpensTheDialogAtThatRoot) {
    // "C:" alone names the current folder of drive C:, not its root: the
    // dialog is given the root the box shows.
    for (const wchar_t* box : {L"C:\\", L"  C:\\ "}) {
        SCOPED_TRACE(Utf8FromWide(box));
        TScriptedPlatform fs;
        TScanWindow form(fs);
        SetWindowTextW(form.DirectoryBox, box);
        std::vector<std::wstring> initialPaths;
        form.OnBrowseFolder = [&](const std::wstring& initialPath) {
            initialPaths.push_back(initialPath);
            return std::wstring();
        };
        SendMessageW(form.BrowseButton, BM_CLICK, 0, 0);
        EXPECT_EQ(initialPaths, std::vector<std::wstring>{L"C:\\"});
        EXPECT_EQ(Text(form.DirectoryBox), box);
    }
}

TEST(ScanWindowBrowse, DuringAScanLeavesTheScanAlone) {
    // The dialog runs nested in the scan; what it puts into the directory box
    // does not change the running scan.
    TWindow window;
    std::vector<std::string> headsWhenBrowsing;
    window.Form.OnBrowseFolder = [&](const std::wstring&) {
        headsWhenBrowsing = window.Fs.HeadsRead;
        return std::wstring(L"D:\\elsewhere");
    };
    window.Fs.OnReadHead = [&](const std::string& name) {
        if (name == "b.fas") PostClick(window.Form.BrowseButton);
    };
    window.ClickStart();
    EXPECT_EQ(headsWhenBrowsing, kUpToB);
    EXPECT_EQ(window.Fs.HeadsRead, kAllFiles);
    EXPECT_EQ(Text(window.Form.DirectoryBox), L"D:\\elsewhere");
    EXPECT_EQ(Utf8Text(window.Form.CurrentFileBox), window.Tree.Path("e.fas"));
    EXPECT_EQ(window.Log(), kOnlyComplete);
}

BOOL CALLBACK CollectText(HWND child, LPARAM texts) {
    reinterpret_cast<std::vector<std::wstring>*>(texts)->push_back(Text(child));
    return TRUE;
}

/// A window that keeps the messages of the folder dialog's own range sent to it.
class TMessageRecorder {
public:
    struct TSeen {
        UINT Msg;
        WPARAM WParam;
        std::wstring Text;  // the text lParam points to
    };
    TMessageRecorder() {
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = Proc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"VantrelTestRecorder";
        RegisterClassW(&windowClass);
        Handle = CreateWindowW(L"VantrelTestRecorder", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
        Seen.clear();
    }
    ~TMessageRecorder() { DestroyWindow(Handle); }
    HWND Handle;
    static inline std::vector<TSeen> Seen;

private:
    static LRESULT CALLBACK Proc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg >= WM_USER && msg < WM_USER + 200)
            Seen.push_back({msg, wParam, lParam ? reinterpret_cast<const wchar_t*>(lParam) : L""});
        return DefWindowProcW(wnd, msg, wParam, lParam);
    }
};

TEST(ScanWindowFolderDialog, CallbackPreselectsTheInitialPath) {
    TMessageRecorder dialog;
    const std::wstring path = L"C:\\CAD\\Support";
    // Opened with an initial path: the dialog is told to select it, by its text.
    EXPECT_EQ(BrowseCallback(dialog.Handle, BFFM_INITIALIZED, 0, reinterpret_cast<LPARAM>(path.c_str())), 0);
    ASSERT_EQ(TMessageRecorder::Seen.size(), 1u);
    EXPECT_EQ(TMessageRecorder::Seen[0].Msg, static_cast<UINT>(BFFM_SETSELECTIONW));
    EXPECT_EQ(TMessageRecorder::Seen[0].WParam, static_cast<WPARAM>(TRUE));
    EXPECT_EQ(TMessageRecorder::Seen[0].Text, path);
    // Without one, and for every other notice, nothing is sent.
    TMessageRecorder::Seen.clear();
    const std::wstring empty;
    EXPECT_EQ(BrowseCallback(dialog.Handle, BFFM_INITIALIZED, 0, reinterpret_cast<LPARAM>(empty.c_str())), 0);
    EXPECT_EQ(BrowseCallback(dialog.Handle, BFFM_INITIALIZED, 0, 0), 0);
    EXPECT_EQ(BrowseCallback(dialog.Handle, BFFM_SELCHANGED, 0, reinterpret_cast<LPARAM>(path.c_str())), 0);
    EXPECT_EQ(BrowseCallback(dialog.Handle, BFFM_VALIDATEFAILEDW, 0, reinterpret_cast<LPARAM>(path.c_str())),
              0);
    EXPECT_TRUE(TMessageRecorder::Seen.empty());
}

struct TDialogRow {
    const char* Name;
    bool Preselect;
    bool Accept;
};

class ScanWindowRealFolderDialog : public ::testing::TestWithParam<TDialogRow> {};

// The shell's own dialog, once per way out. Wine's dialog does not always
// apply the preselection (about one run in three here), so a confirmed
// dialog is only required to give an existing folder; the preselection is
// checked at the callback above.
TEST_P(ScanWindowRealFolderDialog, Smoke) {
    const TDialogRow& row = GetParam();
    TGuiTree tree({{"Support/", ""}, {"Support/acad.lsp", ""}});
    const std::wstring folder = WideFromUtf8(tree.Path("Support"));
    TScriptedPlatform fs;
    TScanWindow form(fs);
    form.Show();

    struct TSeen {
        int Dialogs = 0;
        HWND Owner = nullptr;
        std::vector<std::wstring> Texts;
    } seen;
    TActivationHook hook([&](HWND dialog) {
        if (ClassOf(dialog) != L"#32770" || dialog == form.Handle) return;
        ++seen.Dialogs;
        seen.Owner = GetWindow(dialog, GW_OWNER);
        EnumChildWindows(dialog, CollectText, reinterpret_cast<LPARAM>(&seen.Texts));
        PostMessageW(dialog, WM_COMMAND, row.Accept ? IDOK : IDCANCEL, 0);
    });
    const std::wstring result = BrowseFolder(row.Preselect ? folder : L"");

    EXPECT_EQ(seen.Dialogs, 1);
    EXPECT_EQ(seen.Owner, form.Handle) << "owned by the active window";
    EXPECT_NE(std::find(seen.Texts.begin(), seen.Texts.end(), L"请选择需要扫描的目录"), seen.Texts.end());
    if (row.Accept) {
        const DWORD attributes = GetFileAttributesW(result.c_str());
        EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            << Utf8FromWide(result);
        if (result != folder)
            std::printf("Wine did not preselect %s: %s\n", Utf8FromWide(folder).c_str(),
                        Utf8FromWide(result).c_str());
    } else {
        EXPECT_EQ(result, L"");
    }
}

INSTANTIATE_TEST_SUITE_P(Picker, ScanWindowRealFolderDialog,
                         ::testing::Values(TDialogRow{"preselected_confirmed", true, true},
                                           TDialogRow{"preselected_cancelled", true, false},
                                           TDialogRow{"no_initial_path_cancelled", false, false}),
                         [](const ::testing::TestParamInfo<TDialogRow>& info) {
                             return std::string(info.param.Name);
                         });

// ---------------------------------------------------------------- the program

#ifdef VANTREL_WINDOW_EXE
/// The program's path as this system sees it (a Unix path under Wine is on Z:).
std::wstring ProgramPath() {
    std::wstring path = WideFromUtf8(VANTREL_WINDOW_EXE);
    if (!path.empty() && path[0] == L'/') {
        std::replace(path.begin(), path.end(), L'/', L'\\');
        path = L"Z:" + path;
    }
    return path;
}

struct TFindWindow {
    DWORD Process;
    std::wstring Title;
    HWND Found = nullptr;
};

BOOL CALLBACK FindProcessWindow(HWND wnd, LPARAM data) {
    auto* find = reinterpret_cast<TFindWindow*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(wnd, &process);
    if (process != find->Process || Text(wnd) != find->Title) return TRUE;
    find->Found = wnd;
    return FALSE;
}

HWND WaitForWindow(DWORD process, const std::wstring& title) {
    for (int i = 0; i < 200; ++i) {
        TFindWindow find{process, title};
        EnumWindows(FindProcessWindow, reinterpret_cast<LPARAM>(&find));
        if (find.Found && IsWindowVisible(find.Found)) return find.Found;
        Sleep(50);
    }
    return nullptr;
}

class ScanWindowProgram : public ::testing::TestWithParam<bool> {};

TEST_P(ScanWindowProgram, OpensItsWindowAndEndsWhenItIsClosed) {
    const bool fromTaskbar = GetParam();
    std::wstring commandLine = L"\"" + ProgramPath() + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process))
        << GetLastError();
    const HWND form = WaitForWindow(process.dwProcessId, L"Vantrel BY JVQ");
    ASSERT_NE(form, nullptr);
    // The taskbar entry: a window with the application title, owning the form.
    const HWND application = GetWindow(form, GW_OWNER);
    ASSERT_NE(application, nullptr);
    EXPECT_EQ(Text(application), L"Vantrel");
    EXPECT_TRUE(GetWindowLongPtrW(application, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    const HWND memo = GetDlgItem(form, IDC_LOG_BOX);
    wchar_t directory[16] = {};
    SendMessageW(GetDlgItem(form, IDC_DIRECTORY_BOX), WM_GETTEXT, 16, reinterpret_cast<LPARAM>(directory));
    EXPECT_EQ(std::wstring(directory), L"C:\\");

    if (fromTaskbar)
        PostMessageW(application, WM_SYSCOMMAND, SC_CLOSE, 0);
    else
        PostMessageW(form, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(process.hProcess, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(IsWindow(memo));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

INSTANTIATE_TEST_SUITE_P(Program, ScanWindowProgram, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("closed_from_the_taskbar")
                                               : std::string("closed_with_its_close_box");
                         });

TEST(ScanWindowProgram, VersionInformation) {
    const std::wstring path = ProgramPath();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
    auto value = [&](const wchar_t* name) {
        wchar_t* text = nullptr;
        UINT length = 0;
        const std::wstring key = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
        if (!VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&text), &length))
            return std::wstring();
        return std::wstring(text);
    };
    EXPECT_EQ(value(L"ProductName"), L"Vantrel");
    EXPECT_EQ(value(L"OriginalFilename"), L"vantrel.exe");
    EXPECT_EQ(value(L"FileVersion"), WideFromUtf8(VANTREL_VERSION));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // The shell's folder dialog needs COM in a single-threaded apartment.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    CoUninitialize();
    return result;
}
