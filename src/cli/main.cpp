// vantrel-scan: scans directory trees from the command line (see Options.cpp
// for the options and the exit status).
#include "scan/Checks.h"
#include "Console.h"
#include "walk/TreeWalk.h"
#include "base/Errors.h"
#include "Journal.h"
#include "LogFile.h"
#include "base/Text.h"
#include "Options.h"
#include "scan/SourceRepair.h"
#include "Output.h"
#include "Quarantine.h"
#include "scan/RulesFile.h"
#include "scan/ScanLog.h"
#include "scan/TreeWatch.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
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
    WriteStderr("vantrel-scan: " + message + "\n" + Tr("Try 'vantrel-scan --help' for more information.") +
                "\n");
    return kExitError;
}

// Whether a path (or a pattern) is absolute.
bool IsAbsolutePattern(const std::string& path) {
#ifdef _WIN32
    return (path.size() > 2 && path[1] == ':' && path[2] == '\\') || path.rfind("\\\\", 0) == 0;
#else
    return !path.empty() && path[0] == '/';
#endif
}

// One --exclude pattern as it applies below one scanned folder.
struct TExclude {
    std::string Pattern;
    bool FoldersOnly = false;  ///< "dir/": folders only
    bool PathOnly = false;     ///< "./x", or an absolute path: matched by the path below the folder only
};

// The --exclude patterns as they apply below the folder `directory`
// (`absolute`, made absolute): "dir/" matches folders only; "./dir" and an
// absolute path inside the folder match by the path below it. An absolute
// pattern outside the folder is left out.
std::vector<TExclude> ExcludesBelow(const std::vector<std::string>& patterns, const std::string& directory,
                                    const std::string& absolute) {
    std::vector<TExclude> out;
    for (std::string pattern : patterns) {
        TExclude exclude;
        while (pattern.size() > 1 && pattern.back() == kPathSeparator) {
            pattern.pop_back();
            exclude.FoldersOnly = true;
        }
        if (IsAbsolutePattern(pattern)) {
            // By the folder as typed or as made absolute: "/srv/cad/cache" below "/srv/cad".
            bool inside = false;
            for (const std::string& folder : {directory, absolute}) {
                if (inside || !IsAbsolutePattern(folder + kPathSeparator)) continue;
                if (pattern.size() > folder.size() + 1 && pattern.compare(0, folder.size(), folder) == 0 &&
                    pattern[folder.size()] == kPathSeparator) {
                    pattern.erase(0, folder.size() + 1);
                    inside = true;
                }
            }
            if (!inside) continue;
            exclude.PathOnly = true;
        }
        const std::string dot = std::string(".") + kPathSeparator;
        while (pattern.rfind(dot, 0) == 0 && pattern.size() > 2) {
            pattern.erase(0, 2);
            exclude.PathOnly = true;
        }
        exclude.Pattern = pattern;
        out.push_back(exclude);
    }
    return out;
}

// True when an entry matches one of the exclusions, by its path below the
// scanned folder or by its name.
bool Excluded(const std::vector<TExclude>& excludes, const std::string& relative, const std::string& name,
              bool folder) {
    for (const TExclude& exclude : excludes) {
        if (exclude.FoldersOnly && !folder) continue;
        if (MatchPattern(exclude.Pattern, relative) ||
            (!exclude.PathOnly && MatchPattern(exclude.Pattern, name)))
            return true;
    }
    return false;
}

// A folder to scan: as the walk takes it, and made absolute.
struct TScanFolder {
    std::string Directory, Absolute;
};

// The walk's exclusion for the --exclude patterns below `folder`; none without patterns.
TExcludeEvent ExcludeEvent(const std::vector<std::string>& patterns, const TScanFolder& folder) {
    const std::vector<TExclude> excludes = ExcludesBelow(patterns, folder.Directory, folder.Absolute);
    if (excludes.empty()) return nullptr;
    return [excludes](const std::string& relative, const std::string& name, bool isFolder) {
        return Excluded(excludes, relative, name, isFolder);
    };
}

// A dry run moves nothing: the checks never hand it a file. It tells them
// that a real run would quarantine what it deletes.
class TDryRunQuarantine : public TQuarantine {
public:
    TResult Take(TFolder&, const std::string&, TFile&, const TScanEvent&) override {
        throw std::logic_error("a dry run moves nothing into the quarantine");
    }
};

// Reads the --rules-file files into `rules`. On a file that cannot be read,
// or whose rules cannot, says which and where on standard error and returns false.
bool LoadRulesFiles(const std::vector<std::string>& files, TAddedRules& rules) {
    for (const std::string& file : files) {
        const std::string shown = "vantrel-scan: " + EscapePath(file);
        const std::filesystem::path path(std::u8string(file.begin(), file.end()));
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) {
            WriteStderr(shown + ": " + (error ? error.message() : Tr("not a regular file")) + "\n");
            return false;
        }
        std::ifstream in(path, std::ios::binary);
        // One byte past the limit is enough for the loader to refuse the file.
        std::string text(kMaxRulesTextBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (!in.is_open() || in.bad()) {
            WriteStderr(shown + ": " + Tr("cannot be read") + "\n");
            return false;
        }
        try {
            ReadRulesText(text, rules);
        } catch (const ERulesText& bad) {
            WriteStderr(shown + ":" + std::to_string(bad.Line) + ":" + std::to_string(bad.Column) + ": " +
                        bad.what() + "\n");
            return false;
        }
    }
    return true;
}

// What is said when the log cannot be written.
int OutputFailed(const EOutputFailed& failed) {
    WriteStderr(
        "vantrel-scan: " +
        TrFormat("cannot write the log to %s: %s",
                 {failed.Where, failed.Reason.empty() ? OutputErrorText(failed.Error) : failed.Reason}) +
        "\n");
    return kExitError;
}

// How many files may wait to be checked in watch mode: VANTREL_WATCH_QUEUE
// when set to a number (a small queue shows its overflow at once).
std::size_t WatchQueueCap() {
    const char* text = std::getenv("VANTREL_WATCH_QUEUE");
    char* end = nullptr;
    const unsigned long long cap = text ? std::strtoull(text, &end, 10) : 0;
    return text && *text && end && *end == 0 && cap > 0 ? static_cast<std::size_t>(cap)
                                                        : TTreeWatchOptions{}.QueueCap;
}

// VANTREL_WATCH_METHOD=inotify keeps to one watch per folder where the whole
// file system could be watched.
TWatchMethod WatchMethodWanted() {
    const char* text = std::getenv("VANTREL_WATCH_METHOD");
    return text && std::string(text) == "inotify" ? TWatchMethod::PerFolder : TWatchMethod::Best;
}

int Scan(const TOptions& options) {
    // The rules come first: nothing is scanned with rules that cannot be read.
    TAddedRules rules;
    if (!LoadRulesFiles(options.RulesFiles, rules)) return kExitError;

    TPlatform& fs = DefaultPlatform();
    // Where the log goes is settled before anything is scanned.
    std::unique_ptr<TLogFile> logFile;
    if (!options.LogFile.empty()) {
        try {
            logFile = std::make_unique<TLogFile>(fs, options.LogFile, DefaultLogFormat(options.Json));
        } catch (const ELogFileError& error) {
            WriteStderr("vantrel-scan: cannot open the log " + EscapePath(options.LogFile) + ": " +
                        error.what() + "\n");
            return kExitError;
        }
    } else if (!StandardOutputOpen()) {
        WriteStderr("vantrel-scan: there is no standard output to print the log on: give --log FILE\n");
        return kExitError;
    }
    if (options.Journal) {
        int error = 0;
        if (!JournalReachable(error) ||
            !SendToJournal(JournalStartEntry(options.Folders, options.DryRun, VANTREL_VERSION), error)) {
            WriteStderr("vantrel-scan: cannot write to the systemd journal: " + OutputErrorText(error) +
                        "\n");
            return kExitError;
        }
    }
    const std::int64_t startTime = fs.Now();
    const auto started = std::chrono::steady_clock::now();

    TOutputOptions outputOptions;
    outputOptions.Json = options.Json;
    outputOptions.Diff = options.Diff;
    outputOptions.DryRun = options.DryRun;
    outputOptions.Summary = !options.Quiet;
    outputOptions.Progress = !options.Quiet && StderrIsTerminal();
    outputOptions.OnlyActions = options.OnlyActions;
    outputOptions.Quarantine = !options.Quarantine.empty();
    outputOptions.Stop = &StopRequested;
    outputOptions.LogFile = logFile.get();
    outputOptions.LogFileName = options.LogFile;
    outputOptions.Journal = options.Journal;
    TOutput output(outputOptions);

    // Every folder is looked at before anything is scanned: one that cannot
    // be opened is reported, and the others are scanned.
    std::vector<TScanFolder> folders;
    std::vector<std::pair<std::string, std::string>> unopened;  // the folder, why
    for (const std::string& text : options.Folders) {
        TScanFolder folder;
        folder.Directory = ScanDirectoryFromText(text);
        const std::string shown = folder.Directory.empty() ? text : folder.Directory;
        TResult why;
        int error = 0;
        if (!fs.OpenFolder(folder.Directory.empty() ? std::string(1, kPathSeparator) : folder.Directory, why))
            unopened.emplace_back(shown, fs.ErrorText(why));
        else if (!AbsoluteFolder(folder.Directory, folder.Absolute, error))
            unopened.emplace_back(shown, OutputErrorText(error));
        else
            folders.push_back(folder);
    }
    if (folders.empty()) {
        for (const auto& [path, why] : unopened) output.FileError(path, why, true);
        return kExitError;
    }
    // An absolute --exclude outside every folder could never match: a slip.
    for (const std::string& pattern : options.Excludes) {
        bool matches = !IsAbsolutePattern(pattern);
        for (const TScanFolder& folder : folders)
            matches = matches || !ExcludesBelow({pattern}, folder.Directory, folder.Absolute).empty();
        if (!matches)
            return UsageError(TrFormat("'--exclude %s' is outside every DIRECTORY: it can never match",
                                       {EscapePath(pattern)}));
    }

    for (const auto& [path, why] : unopened) output.WalkError(path, why);

    TWalkOptions walk;
    std::unique_ptr<TQuarantine> quarantine;
    if (!options.Quarantine.empty() && options.DryRun) {
        quarantine = std::make_unique<TDryRunQuarantine>();
    } else if (!options.Quarantine.empty()) {
        try {
            auto folder = std::make_unique<TQuarantineFolder>(fs, options.Quarantine, startTime);
            walk.SkipFolders.push_back(folder->Id());
            quarantine = std::move(folder);
        } catch (const EQuarantineError& error) {
            WriteStderr(std::string("vantrel-scan: ") + error.what() + "\n");
            return kExitError;
        }
    }
    auto* quarantineFolder = dynamic_cast<TQuarantineFolder*>(quarantine.get());

    TCheckCounters counters;
    TFamilyLearning learning;
    std::shared_ptr<const TFamilyRuleSet> moreFamilyRules;
    if (!rules.FamilyRules.empty()) moreFamilyRules = CompileFamilyRules(rules.FamilyRules);
    AddLoaderNames(learning, rules.LoaderNames,
                   moreFamilyRules ? FamilyNeedles(*moreFamilyRules) : std::vector<std::string>{});
    TCheckOptions checks;
    checks.DryRun = options.DryRun;
    checks.Diff = options.Diff;
    checks.FamilyRules = options.FamilyRules;
    checks.Quarantine = quarantine.get();
    checks.Counters = &counters;
    checks.Learning = &learning;
    checks.MoreCompiledFiles = rules.CompiledFiles;
    checks.MoreFamilyRules = moreFamilyRules.get();
    if (!options.StopOnError)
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
    walk.SkipPseudoFileSystems = true;
    walk.ReadAhead = CheckReadAhead(options.Jobs != 0 ? options.Jobs : DefaultReadAheadThreads());
    TFileFoundEvent onFileFound = [&](const TFileInfo& info, const TFoundFile& found) {
        output.FileFound(info.Dir);
        CheckFile(info, found, output, checks);
    };

    InstallStopHandlers(StopRequested);
    // Watched before the scan, so that nothing written during it is missed.
    std::unique_ptr<TFolder> watchRoot;
    std::unique_ptr<TWatcher> watcher;
    std::unique_ptr<TTreeWatch> watch;
    if (options.Watch) {
        TResult why;
        const std::string& first = folders.front().Directory;
        watchRoot = fs.OpenFolder(first.empty() ? std::string(1, kPathSeparator) : first, why);
        std::string note, refused;
        if (watchRoot) watcher = MakeWatcher(*watchRoot, WatchMethodWanted(), note, refused);
        if (!watcher) {
            output.FileError(first, "cannot be watched: " + (watchRoot ? refused : fs.ErrorText(why)), true);
            return kExitError;
        }
        if (!options.Quiet) output.Inform(note);
        TTreeWatchOptions watching;
        watching.QueueCap = WatchQueueCap();
        watching.Stop = &StopRequested;
        watching.SkipFolders = walk.SkipFolders;
        watching.OneFileSystem = options.OneFileSystem;
        watching.OnRescan = [&](const std::string& path, const std::string& why) {
            output.Notice(path, why);
        };
        watching.OnWalkError = walk.OnWalkError;
        watch = std::make_unique<TTreeWatch>(*watcher, onFileFound, fs, watching);
        try {
            for (const TScanFolder& folder : folders)
                watch->AddTree(folder.Directory, ExcludeEvent(options.Excludes, folder));
        } catch (const EWatchLimit& limit) {
            output.FileError(limit.Path, limit.what(), true);
            return kExitError;
        }
        onFileFound = [&](const TFileInfo& info, const TFoundFile& found) {
            output.FileFound(info.Dir);
            CheckFile(info, found, output, checks);
            watch->Checked(found.Folder, found.Name);
        };
    }

    TSummary summary;
    summary.StartTime = startTime;
    try {
        for (const TScanFolder& folder : folders) {
            if (StopRequested) break;
            summary.Directories.push_back(folder.Absolute.empty() ? std::string(1, kPathSeparator)
                                                                  : folder.Absolute);
            walk.Exclude = ExcludeEvent(options.Excludes, folder);
            if (quarantineFolder) quarantineFolder->ScanningFolder(folder.Directory, folder.Absolute);
            ScanDirectory(folder.Directory, onFileFound, fs, walk);
        }
        if (watch && !StopRequested) {
            if (!options.Quiet)
                output.Inform("the scan is done; watching " + std::to_string(watch->Folders()) +
                              " folders until SIGINT or SIGTERM");
            watch->Run();
        }
        TSummary counts = output.Counts;
        counts.BytesRead = counters.BytesRead;
        counts.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        counts.Directories = summary.Directories;
        counts.StartTime = summary.StartTime;
        output.Finish(counts, StopExitStatus());
    } catch (const EWatchLimit& limit) {
        output.FileError(limit.Path, limit.what(), true);
        return kExitError;
    } catch (const EInOutError& error) {
        output.FileError(error.Path, ErrorMessage(error), true);
        return kExitError;
    } catch (const EScanError& error) {
        output.Fatal(ErrorMessage(error));
        return kExitError;
    } catch (const EOutputFailed& failed) {
        return OutputFailed(failed);
    } catch (const std::exception& error) {
        output.Fatal(error.what());
        return kExitError;
    }
    if (output.PipeClosed) EndOnClosedPipe();
    if (StopExitStatus() != 0) {
        const std::string said =
            watch ? TrFormat("stopped by %s; the watch ended", {StopCause()})
                  : TrFormat("stopped by %s; the rest of the tree was not scanned", {StopCause()});
        WriteStderr("vantrel-scan: " + said + "\n");
        return StopExitStatus();
    }
    if (output.HadErrors) return kExitError;
    return output.Found ? kExitFound : kExitClean;
}

}  // namespace

int main(int argc, char** argv) {
    SetUpMessages();
    TOptions options;
    try {
        options = ParseOptions(ProgramArguments(argc, argv));
    } catch (const EUsage& error) {
        return UsageError(error.what());
    }
    // JSON Lines are read by programs: their messages are English too.
    if (options.Json) UseEnglishMessages();
    switch (options.Mode) {
        case TMode::Help:
            std::fputs(Tr(kUsage), stdout);
            std::fputs(ActionWordsHelp().c_str(), stdout);
            return std::fflush(stdout) == 0 ? kExitClean : kExitError;
        case TMode::Version: std::printf("vantrel-scan %s\n", VANTREL_VERSION); return kExitClean;
        case TMode::Restore: return RestoreQuarantine(DefaultPlatform(), options.Quarantine, options.Ids);
        case TMode::List: return ListQuarantine(DefaultPlatform(), options.Quarantine);
        case TMode::Scan: break;
    }
    if (options.Journal && !JournalSupported())
        return UsageError("'--journal' writes to the systemd journal, which only Linux has");
    try {
        return Scan(options);
    } catch (const EOutputFailed& failed) {
        // Reports made before the walk (a folder that cannot be opened).
        return OutputFailed(failed);
    }
}
