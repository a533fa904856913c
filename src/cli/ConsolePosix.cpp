// vantrel-scan's console on POSIX systems.
#include "Console.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantrel::cli {

namespace {

volatile std::sig_atomic_t InterruptCount = 0;
volatile std::sig_atomic_t StopSignal = 0;  // the signal that stopped the scan
std::atomic<bool>* StopFlag = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int signal) {
    if (signal == SIGINT && InterruptCount > 0) {
        // A second Ctrl-C: end at once, as a program killed by SIGINT.
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        return;
    }
    if (signal == SIGINT) InterruptCount = InterruptCount + 1;
    if (StopSignal == 0) StopSignal = signal;
    if (StopFlag) *StopFlag = true;
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

bool WriteStdout(std::string_view text, int& error) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool StandardOutputOpen() {
    return fcntl(STDOUT_FILENO, F_GETFD) != -1;
}

void WriteStderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string OutputErrorText(int error) {
    return std::strerror(error);
}

bool IsClosedPipe(int error) {
    return error == EPIPE;
}

void EndOnClosedPipe() {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);  // SIGPIPE blocked by whoever started us
}

bool AbsoluteFolder(const std::string& path, std::string& absolute, int& error) {
    if (path.empty()) {
        absolute.clear();
        return true;
    }
    std::string parent = path, name;
    // "x" and "a/x": resolve "." or "a", keep "x"; ".", ".." and "a/..": resolve all.
    const std::size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name == "." || name == ".." || name.empty()) {
        name.clear();
    } else {
        parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }
    char* resolved = realpath(parent.c_str(), nullptr);
    if (!resolved) {
        error = errno;
        return false;
    }
    absolute = resolved;
    std::free(resolved);
    if (absolute == "/") absolute.clear();
    if (!name.empty()) absolute += "/" + name;
    return true;
}

bool StderrIsTerminal() {
    return isatty(STDERR_FILENO);
}

std::size_t TerminalWidth() {
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

void InstallStopHandlers(std::atomic<bool>& stop) {
    StopFlag = &stop;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    // A write to a full pipe interrupted by the signal would otherwise fail,
    // and stdio would drop the log line it held (a deleted file left unreported).
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that went away is reported like any other failed write.
    std::signal(SIGPIPE, SIG_IGN);
}

int StopExitStatus() {
    return StopSignal == 0 ? 0 : 128 + StopSignal;
}

const char* StopCause() {
    return StopSignal == SIGINT ? "SIGINT" : "SIGTERM";
}

bool MatchPattern(const std::string& pattern, const std::string& text) {
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

void UtcTime(std::time_t time, std::tm& out) {
    gmtime_r(&time, &out);
}

unsigned long ProcessId() {
    return static_cast<unsigned long>(getpid());
}

}  // namespace vantrel::cli
