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
    "SIGINT or SIGTERM stops after the file in hand; a second SIGINT ends at once.\n"
    "\n"
    "Exit status: 0 nothing found, 1 something found (deleted, cleaned, or a\n"
    "deletion that failed), 2 usage error or a scan that ended on an error.\n";

/// Prints every log line as it is written and notes whether anything was found.
class TStdoutLog : public TScanLog {
public:
    void Add(const std::string& line) override {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        for (const char* prefix : {kLogDeleted, kLogCleaned, kLogDeleteFailed})
            if (line.compare(0, std::strlen(prefix), prefix) == 0) Found = true;
    }
    bool Found = false;
};

volatile std::sig_atomic_t InterruptCount = 0;
// Set with the stop flag: ScanDirectory clears ScanStopped when it starts, so a
// signal that arrives just before would otherwise be lost.
volatile std::sig_atomic_t StopRequested = 0;

extern "C" void OnStopSignal(int signal) {
    if (signal == SIGINT && InterruptCount > 0) {
        // A second Ctrl-C: end at once, as a program killed by SIGINT.
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        return;
    }
    if (signal == SIGINT) InterruptCount = InterruptCount + 1;
    StopRequested = 1;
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
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "vantrel-scan: %s\nTry 'vantrel-scan --help' for more information.\n", message.c_str());
    return kExitError;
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
    std::string whyNot;
    if (!fs.OpenDirectory(directory.empty() ? "/" : directory, &whyNot))
        return UsageError("cannot open directory '" + directoryText + "': " + whyNot);

    TStdoutLog log;
    InstallStopHandlers();
    try {
        auto onFileFound = [&](const TFileInfo& info) {
            if (StopRequested) {
                StopScan();
                return;
            }
            CheckFile(info, log, fs);
        };
        ScanDirectory(directory, onFileFound, fs);
    } catch (const EScanError& error) {
        std::fprintf(stderr, "%s\n", ErrorBoxText(error.what()).c_str());
        return kExitError;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", ErrorBoxText(error.what()).c_str());
        return kExitError;
    }
    log.Add(kLogScanComplete);
    return log.Found ? kExitFound : kExitClean;
}
