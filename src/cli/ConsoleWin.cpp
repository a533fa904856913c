// vantrel-scan's console on Windows: arguments as UTF-16, output to a
// console as characters (WriteConsoleW), to a pipe or file as UTF-8, stop
// requests through the console's control handler.
#include "Console.h"

#include "base/Text.h"
#include "base/WideText.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <optional>

namespace vantrel::cli {

namespace {

// Null until InstallStopHandlers; before that the handler only records the status.
std::atomic<bool>* StopFlag = nullptr;
// Atomics, as console control handlers run on a thread of their own.
std::atomic<int> InterruptCount{0};
std::atomic<int> StopStatus{0};
std::atomic<const char*> Cause{""};

// TRUE says the event was handled; FALSE passes it on to the system's handler, which ends the
// process.
BOOL WINAPI OnControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            // A second one: the system's own handler ends the program at once.
            if (InterruptCount++ > 0) return FALSE;
            // The first cause wins: a console closing after Ctrl-C keeps status 130 and "Ctrl-C".
            if (StopStatus == 0) {
                Cause = event == CTRL_C_EVENT ? "Ctrl-C" : "Ctrl-Break";
                StopStatus = 130;
            }
            break;
        default:  // the console closed, the user logs off, the system shuts down
            if (StopStatus == 0) {
                // Marked for translation only; StopCause translates it.
                Cause = N_("the console closing");
                StopStatus = 143;
            }
            break;
    }
    if (StopFlag) *StopFlag = true;
    return TRUE;
}

// Writes to a console as characters, to anything else as the bytes given.
bool Write(HANDLE handle, std::string_view text, DWORD& error) {
    DWORD mode;
    // Only a console handle has a console mode.
    if (GetConsoleMode(handle, &mode)) {
        // Text that is not valid UTF-8 falls through to WriteFile as raw bytes.
        std::optional<std::u16string> wide = Utf8ToUtf16(text);
        if (wide) {
            // char16_t and wchar_t are both 16-bit on Windows, so each unit copies as is.
            std::wstring chars(wide->begin(), wide->end());
            // WriteConsoleW may write only part; written counts UTF-16 units.
            for (std::size_t done = 0; done < chars.size();) {
                DWORD written = 0;
                if (!WriteConsoleW(handle, chars.data() + done, static_cast<DWORD>(chars.size() - done),
                                   &written, nullptr)) {
                    error = GetLastError();
                    return false;
                }
                done += written;
            }
            return true;
        }
    }
    // The same loop for bytes, as WriteFile may also write only part.
    for (std::size_t done = 0; done < text.size();) {
        DWORD written = 0;
        if (!WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                       nullptr)) {
            error = GetLastError();
            return false;
        }
        done += written;
    }
    return true;
}

// A recursive shell match: a run of '*' counts as one, which tries every tail of t, the empty one
// included, e.g. "*.txt" against "a.txt" fails on "a.txt" and matches on ".txt".
bool Match(const char* p, const char* t) {
    for (; *p; ++p, ++t) {
        if (*p == '*') {
            while (p[1] == '*') ++p;
            for (const char* rest = t;; ++rest) {
                if (Match(p + 1, rest)) return true;
                if (!*rest) return false;
            }
        }
        // Every pattern byte other than '*' needs a byte of t.
        if (!*t) return false;
        if (*p == '?') continue;
        if (*p == '[') {
            const char* q = p + 1;
            const bool negate = *q == '!' || *q == '^';
            if (negate) ++q;
            bool found = false;
            const char* first = q;
            // A ']' just after '[' (or after its '!'/'^') is a member, as in "[]a]".
            for (; *q && (*q != ']' || q == first); ++q) {
                // "a-z" is a range only when a third byte other than ']' follows, so in "[a-]" the
                // '-' is a member; bytes compare unsigned.
                if (q[1] == '-' && q[2] && q[2] != ']') {
                    if (static_cast<unsigned char>(*t) >= static_cast<unsigned char>(*q) &&
                        static_cast<unsigned char>(*t) <= static_cast<unsigned char>(q[2]))
                        found = true;
                    q += 2;
                } else if (*q == *t) {
                    found = true;
                }
            }
            // An unclosed '[' matches only itself, and matching goes on after it.
            if (*q != ']') {  // no closing bracket: a plain "["
                if (*t != '[') return false;
                continue;
            }
            if (found == negate) return false;
            p = q;
            continue;
        }
        // A backslash makes the next byte literal; a trailing one matches itself.
        if (*p == '\\' && p[1]) ++p;
        if (*p != *t) return false;
    }
    // The pattern is used up, so t must be too.
    return !*t;
}

}  // namespace

// argv is ignored: the command line is parsed again as UTF-16 and element 0, the program, skipped;
// an empty list when parsing fails.
std::vector<std::string> ProgramArguments(int, char**) {
    std::vector<std::string> out;
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!args) return out;
    for (int i = 1; i < count; ++i) {
        std::wstring arg(args[i]);
        out.push_back(Utf16ToUtf8(std::u16string(arg.begin(), arg.end())));
    }
    LocalFree(args);
    return out;
}

bool WriteStdout(std::string_view text, int& error) {
    // Flushed first, so text held in stdio's buffer comes out before this direct write.
    std::fflush(stdout);
    DWORD failure = 0;
    if (Write(GetStdHandle(STD_OUTPUT_HANDLE), text, failure)) return true;
    // The system error, read back by OutputErrorText and IsClosedPipe.
    error = static_cast<int>(failure);
    return false;
}

bool StandardOutputOpen() {
    // A program of the window subsystem (vantrel-scanw.exe) started without
    // handles has none.
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void WriteStderr(std::string_view text) {
    DWORD ignored = 0;
    Write(GetStdHandle(STD_ERROR_HANDLE), text, ignored);
}

std::string OutputErrorText(int error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // With no system text, "I/O error N".
    if (length == 0 || !text) return TrFormat("I/O error %s", {std::to_string(error)});
    std::wstring wide(text, length);
    LocalFree(text);
    std::string message = Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
    // Trailing blanks, CR LF and periods go, so "Access is denied.\r\n" becomes "Access is
    // denied".
    while (!message.empty() && (static_cast<unsigned char>(message.back()) <= 32 || message.back() == '.'))
        message.pop_back();
    return message;
}

bool IsClosedPipe(int error) {
    // A pipe being closed or already broken.
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE;
}

void EndOnClosedPipe() {
    ExitProcess(2);
}

bool AbsoluteFolder(const std::string& path, std::string& absolute, int& error) {
    // A drive's root ("C:", as the walk takes "C:\\") is absolute already.
    std::optional<std::u16string> wide = Utf8ToUtf16(path);
    // Invalid UTF-8, the root "" and any two-byte path with ':' second come back unchanged.
    if (!wide || path.empty() || (path.size() == 2 && path[1] == ':')) {
        absolute = path;
        return true;
    }
    // GetFullPathNameW works on the text alone: it follows no link.
    std::wstring in(wide->begin(), wide->end());
    // The call with no buffer gives the size including the terminator; the second gives the length
    // without it, so length >= size means the result no longer fits.
    const DWORD size = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
    std::wstring out(size, L'\0');
    const DWORD length = size ? GetFullPathNameW(in.c_str(), size, out.data(), nullptr) : 0;
    if (length == 0 || length >= size) {
        error = static_cast<int>(GetLastError());
        return false;
    }
    out.resize(length);
    while (!out.empty() && out.back() == L'\\') out.pop_back();  // "C:\\" is "C:" to the walk
    absolute = Utf16ToUtf8(std::u16string(out.begin(), out.end()));
    return true;
}

bool StderrIsTerminal() {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    if (!GetConsoleMode(handle, &mode)) return false;
    // The progress line redraws itself with terminal escapes.
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::size_t TerminalWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 80;
    // The visible window's width, not the screen buffer's.
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    return width > 0 ? static_cast<std::size_t>(width) : 80;
}

void InstallStopHandlers(std::atomic<bool>& stop) {
    StopFlag = &stop;
    SetConsoleCtrlHandler(OnControl, TRUE);
}

int StopExitStatus() {
    // 0, 130 or 143.
    return StopStatus;
}

const char* StopCause() {
    // Key names pass as they are; the closing console is said in the user's language.
    return Tr(Cause);
}

bool MatchPattern(const std::string& pattern, const std::string& text) {
    return Match(pattern.c_str(), text.c_str());
}

void UtcTime(std::time_t time, std::tm& out) {
    gmtime_s(&out, &time);
}

unsigned long ProcessId() {
    return GetCurrentProcessId();
}

}  // namespace vantrel::cli
