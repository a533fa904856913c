// vantrel-scan: scans a directory tree from the command line.
//
// Exit status: 0 nothing found, 1 a virus file or infection was found,
// 2 usage error or a scan that ended on an error.
#include "Checks.h"
#include "DirScanUtil.h"
#include "Errors.h"
#include "ScanLog.h"

#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0.0.0"
#endif

using namespace vantrel;

namespace {

constexpr int kExitClean = 0;
constexpr int kExitFound = 1;
constexpr int kExitError = 2;

const char kUsage[] =
    "Usage: vantrel-scan [--help] [--version] DIRECTORY\n"
    "Scans DIRECTORY and everything below it: deletes known virus files and the\n"
    "virus container, and cuts infected LISP sources back to the user's own lines,\n"
    "keeping the untouched copy beside them as NAME.VIR.$$$.\n"
    "\n"
    "Each action is printed as one line; \"扫描完成\" ends a complete or stopped scan.\n"
    "Folders and files that cannot be read are reported on standard error.\n"
    "SIGINT or SIGTERM stops after the file in hand; a second SIGINT ends at once.\n"
    "\n"
    "Exit status: 0 nothing found, 1 something found (deleted, cleaned, or a\n"
    "deletion that failed), 2 usage error, a folder or file that could not be\n"
    "read, a scan that ended on an error, or output that could not be written;\n"
    "130 stopped by SIGINT, 143 stopped by SIGTERM.\n";

/// Thrown when standard output cannot take a line: a log that is not shown
/// would report actions on the user's files as if none had been taken.
struct EOutputFailed {
    int Error;
};

void WriteLine(const std::string& line) {
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fputc('\n', stdout) == EOF ||
        std::fflush(stdout) != 0)
        throw EOutputFailed{errno};
}

/// Prints every event as its log line as it happens and notes whether anything was found.
class TStdoutLog : public TScanLog {
public:
    void Report(const TScanEvent& event) override {
        if (IsFinding(event.Action)) Found = true;
        WriteLine(LogLine(event));
    }
    bool Found = false;
};

volatile std::sig_atomic_t InterruptCount = 0;
volatile std::sig_atomic_t StopSignal = 0;  // the signal that stopped the scan

extern "C" void OnStopSignal(int signal) {
    if (signal == SIGINT && InterruptCount > 0) {
        // A second Ctrl-C: end at once, as a program killed by SIGINT.
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        return;
    }
    if (signal == SIGINT) InterruptCount = InterruptCount + 1;
    if (StopSignal == 0) StopSignal = signal;
    StopScan();
}

void InstallStopHandlers() {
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

int UsageError(const std::string& message) {
    std::fprintf(stderr, "vantrel-scan: %s\nTry 'vantrel-scan --help' for more information.\n", message.c_str());
    return kExitError;
}

void PrintError(const std::string& path, const std::string& message) {
    std::fprintf(stderr, "vantrel-scan: %s: %s\n", EscapePath(path).c_str(), message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string directoryText;
    bool haveDirectory = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!optionsEnded && arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitClean;
        }
        if (!optionsEnded && arg == "--version") {
            std::printf("vantrel-scan %s\n", VANTREL_VERSION);
            return kExitClean;
        }
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-')
            return UsageError("unknown option '" + std::string(arg) + "'");
        if (haveDirectory) return UsageError("only one DIRECTORY may be given");
        directoryText = arg;
        haveDirectory = true;
    }
    if (!haveDirectory) return UsageError("missing DIRECTORY");

    const std::string directory = ScanDirectoryFromText(directoryText);
    TPlatform& fs = DefaultPlatform();
    TResult why;
    if (!fs.OpenFolder(directory.empty() ? std::string(1, kPathSeparator) : directory, why))
        return UsageError("cannot open directory '" + EscapePath(directoryText) + "': " + fs.ErrorText(why));

    TStdoutLog log;
    bool unreadable = false;
    auto onWalkError = [&](const std::string& path, const std::string& reason) {
        unreadable = true;
        std::fprintf(stderr, "无法访问: %s: %s\n", EscapePath(path).c_str(), reason.c_str());
    };
    InstallStopHandlers();
    try {
        auto onFileFound = [&](const TFileInfo& info, const TFoundFile& found) {
            // A stop that came before the walk cleared the flag still counts.
            if (StopSignal != 0) {
                StopScan();
                return;
            }
            CheckFile(info, found, log);
        };
        if (StopSignal == 0) ScanDirectory(directory, onFileFound, fs, onWalkError);
        WriteLine(kLogScanComplete);
    } catch (const EInOutError& error) {
        PrintError(error.Path, error.what());
        return kExitError;
    } catch (const EScanError& error) {
        std::fprintf(stderr, "vantrel-scan: %s\n", EscapePath(error.what()).c_str());
        return kExitError;
    } catch (const EOutputFailed& failed) {
        std::fprintf(stderr, "vantrel-scan: cannot write the log to standard output: %s\n",
                     std::strerror(failed.Error));
        return kExitError;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vantrel-scan: %s\n", error.what());
        return kExitError;
    }
    if (StopSignal != 0) {
        std::fprintf(stderr, "vantrel-scan: stopped by %s; the rest of the tree was not scanned\n",
                     StopSignal == SIGINT ? "SIGINT" : "SIGTERM");
        return 128 + StopSignal;
    }
    if (unreadable) return kExitError;
    return log.Found ? kExitFound : kExitClean;
}
