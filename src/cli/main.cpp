// vantrel-scan: scans directory trees from the command line (see Options.cpp
// for the options and the exit status).
#include "Checks.h"
#include "Console.h"
#include "DirScanUtil.h"
#include "Errors.h"
#include "Options.h"
#include "Output.h"
#include "Quarantine.h"
#include "ScanLog.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0.0.0"
#endif

using namespace vantrel;
using namespace vantrel::cli;

namespace {

constexpr int kExitClean = 0;
constexpr int kExitFound = 1;
constexpr int kExitError = 2;

std::atomic<bool> StopRequested{false};  // the walk's stop request; never cleared
static_assert(std::atomic<bool>::is_always_lock_free);

int UsageError(const std::string& message) {
    WriteStderr("vantrel-scan: " + message + "\nTry 'vantrel-scan --help' for more information.\n");
    return kExitError;
}

// True when an entry matches one of the --exclude patterns, by its path
// below the scanned folder or by its name.
bool Excluded(const std::vector<std::string>& patterns, const std::string& relative,
              const std::string& name) {
    for (const std::string& pattern : patterns)
        if (MatchPattern(pattern, relative) || MatchPattern(pattern, name)) return true;
    return false;
}

int Scan(const TOptions& options) {
    TPlatform& fs = DefaultPlatform();
    // Every folder is checked before anything is scanned.
    std::vector<std::string> folders;
    for (const std::string& text : options.Folders) {
        const std::string directory = ScanDirectoryFromText(text);
        TResult why;
        if (!fs.OpenFolder(directory.empty() ? std::string(1, kPathSeparator) : directory, why))
            return UsageError("cannot open directory '" + EscapePath(text) + "': " + fs.ErrorText(why));
        folders.push_back(directory);
    }

    const auto started = std::chrono::steady_clock::now();
    TWalkOptions walk;
    std::unique_ptr<TQuarantineFolder> quarantine;
    if (!options.Quarantine.empty()) {
        try {
            quarantine = std::make_unique<TQuarantineFolder>(fs, options.Quarantine, fs.Now());
        } catch (const EQuarantineError& error) {
            WriteStderr(std::string("vantrel-scan: ") + error.what() + "\n");
            return kExitError;
        }
        walk.SkipFolders.push_back(quarantine->Id());
    }

    TOutputOptions outputOptions;
    outputOptions.Json = options.Json;
    outputOptions.Diff = options.Diff;
    outputOptions.DryRun = options.DryRun;
    outputOptions.Summary = !options.Quiet;
    outputOptions.Progress = !options.Quiet && StderrIsTerminal();
    TOutput output(outputOptions);

    TCheckCounters counters;
    TFamilyLearning learning;
    TCheckOptions checks;
    checks.DryRun = options.DryRun;
    checks.Diff = options.Diff;
    checks.FamilyRules = options.FamilyRules;
    checks.Quarantine = quarantine.get();
    checks.Counters = &counters;
    checks.Learning = &learning;
    if (options.KeepGoing)
        checks.OnFileError = [&](const std::string& path, const EScanError& error) {
            const auto* io = dynamic_cast<const EInOutError*>(&error);
            output.FileError(io ? io->Path : path, ErrorMessage(error), false);
        };

    walk.Stop = &StopRequested;
    walk.OnWalkError = [&](const std::string& path, const std::string& reason) {
        output.WalkError(path, reason);
    };
    walk.OnFolderEntered = [&](const std::string& path) { output.FolderEntered(path); };
    walk.OneFileSystem = options.OneFileSystem;
    walk.ReadAhead = CheckReadAhead(options.Jobs != 0 ? options.Jobs : DefaultReadAheadThreads());
    if (!options.Excludes.empty())
        walk.Exclude = [&](const std::string& relative, const std::string& name, bool) {
            return Excluded(options.Excludes, relative, name);
        };
    auto onFileFound = [&](const TFileInfo& info, const TFoundFile& found) {
        output.FileFound(info.Dir);
        CheckFile(info, found, output, checks);
    };

    InstallStopHandlers(StopRequested);
    try {
        for (const std::string& directory : folders) {
            if (StopRequested) break;
            ScanDirectory(directory, onFileFound, fs, walk);
        }
        TSummary summary = output.Counts;
        summary.BytesRead = counters.BytesRead;
        summary.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        output.Finish(summary, StopExitStatus());
    } catch (const EInOutError& error) {
        output.FileError(error.Path, ErrorMessage(error), true);
        return kExitError;
    } catch (const EScanError& error) {
        output.Fatal(ErrorMessage(error));
        return kExitError;
    } catch (const EOutputFailed& failed) {
        WriteStderr(
            "vantrel-scan: cannot write the log to standard output: " + OutputErrorText(failed.Error) + "\n");
        return kExitError;
    } catch (const std::exception& error) {
        output.Fatal(error.what());
        return kExitError;
    }
    if (StopExitStatus() != 0) {
        WriteStderr(std::string("vantrel-scan: stopped by ") + StopCause() +
                    "; the rest of the tree was not scanned\n");
        return StopExitStatus();
    }
    if (output.HadErrors) return kExitError;
    return output.Found ? kExitFound : kExitClean;
}

}  // namespace

int main(int argc, char** argv) {
    TOptions options;
    try {
        options = ParseOptions(ProgramArguments(argc, argv));
    } catch (const EUsage& error) {
        return UsageError(error.what());
    }
    switch (options.Mode) {
        case TMode::Help:
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? kExitClean : kExitError;
        case TMode::Version: std::printf("vantrel-scan %s\n", VANTREL_VERSION); return kExitClean;
        case TMode::Restore: return RestoreQuarantine(DefaultPlatform(), options.Quarantine, options.Ids);
        case TMode::List: return ListQuarantine(DefaultPlatform(), options.Quarantine);
        case TMode::Scan: break;
    }
    return Scan(options);
}
