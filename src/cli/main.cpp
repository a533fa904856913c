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

// One run of vantrel-scan over its folders: each step of setting it up, the
// walks (and the watch), and the exit status. A step that cannot go on says
// why and gives the exit status; nothing is scanned after it.
class TScanCommand {
public:
    explicit TScanCommand(const TOptions& options) : Options_(options), Fs_(DefaultPlatform()) {}

    int Run() {
        // The rules come first: nothing is scanned with rules that cannot be read.
        if (!LoadRulesFiles(Options_.RulesFiles, Rules_)) return kExitError;
        if (int status = OpenLog()) return status;
        StartTime_ = Fs_.Now();
        Started_ = std::chrono::steady_clock::now();
        Output_ = std::make_unique<TOutput>(OutputOptions());
        if (int status = OpenFolders()) return status;
        if (int status = OpenQuarantine()) return status;
        SetUpChecks();
        SetUpWalk();
        InstallStopHandlers(StopRequested);
        if (int status = StartWatch()) return status;
        if (int status = ScanAndWatch()) return status;
        return ExitStatus();
    }

private:
    // Where the log goes is settled before anything is scanned.
    int OpenLog() {
        if (!Options_.LogFile.empty()) {
            try {
                LogFile_ = std::make_unique<TLogFile>(Fs_, Options_.LogFile, DefaultLogFormat(Options_.Json));
            } catch (const ELogFileError& error) {
                WriteStderr(
                    "vantrel-scan: " +
                    TrFormat("cannot open the log %s: %s", {EscapePath(Options_.LogFile), error.what()}) +
                    "\n");
                return kExitError;
            }
        } else if (!StandardOutputOpen()) {
            WriteStderr(std::string("vantrel-scan: ") +
                        Tr("there is no standard output to print the log on: give --log FILE") + "\n");
            return kExitError;
        }
        if (Options_.Journal) {
            int error = 0;
            if (!JournalReachable(error) ||
                !SendToJournal(JournalStartEntry(Options_.Folders, Options_.DryRun, VANTREL_VERSION),
                               error)) {
                WriteStderr("vantrel-scan: " +
                            TrFormat("cannot write to the systemd journal: %s", {OutputErrorText(error)}) +
                            "\n");
                return kExitError;
            }
        }
        return 0;
    }

    TOutputOptions OutputOptions() const {
        TOutputOptions out;
        out.Json = Options_.Json;
        out.Diff = Options_.Diff;
        out.DryRun = Options_.DryRun;
        out.Summary = !Options_.Quiet;
        out.Progress = !Options_.Quiet && StderrIsTerminal();
        out.OnlyActions = Options_.OnlyActions;
        out.Quarantine = !Options_.Quarantine.empty();
        out.Stop = &StopRequested;
        out.LogFile = LogFile_.get();
        out.LogFileName = Options_.LogFile;
        out.Journal = Options_.Journal;
        return out;
    }

    // Every folder is looked at before anything is scanned: one that cannot
    // be opened is reported, and the others are scanned. An absolute
    // --exclude outside every folder could never match: a slip.
    int OpenFolders() {
        std::vector<std::pair<std::string, std::string>> unopened;  // the folder, why
        for (const std::string& text : Options_.Folders) {
            TScanFolder folder;
            folder.Directory = ScanDirectoryFromText(text);
            const std::string shown = folder.Directory.empty() ? text : folder.Directory;
            TResult why;
            int error = 0;
            if (!Fs_.OpenFolder(StartingFolder(folder.Directory), why))
                unopened.emplace_back(shown, Fs_.ErrorText(why));
            else if (!AbsoluteFolder(folder.Directory, folder.Absolute, error))
                unopened.emplace_back(shown, OutputErrorText(error));
            else
                Folders_.push_back(folder);
        }
        if (Folders_.empty()) {
            for (const auto& [path, why] : unopened) Output_->FileError(path, why, true);
            return kExitError;
        }
        for (const std::string& pattern : Options_.Excludes) {
            bool matches = !IsAbsolutePattern(pattern);
            for (const TScanFolder& folder : Folders_)
                matches = matches || !ExcludesBelow({pattern}, folder.Directory, folder.Absolute).empty();
            if (!matches)
                return UsageError(TrFormat("'--exclude %s' is outside every DIRECTORY: it can never match",
                                           {EscapePath(pattern)}));
        }
        for (const auto& [path, why] : unopened) Output_->WalkError(path, why);
        return 0;
    }

    int OpenQuarantine() {
        if (Options_.Quarantine.empty()) return 0;
        try {
            // Checked before anything is made: a quarantine refused leaves no
            // folder behind. A dry run makes nothing, and does not walk one
            // that is there.
            std::unique_ptr<TFolder> there = CheckQuarantineFolder(Fs_, Options_.Quarantine);
            if (Options_.DryRun) {
                if (there) Walk_.SkipFolders.push_back(there->Id());
                Quarantine_ = std::make_unique<TDryRunQuarantine>();
                return 0;
            }
            auto folder = std::make_unique<TQuarantineFolder>(Fs_, Options_.Quarantine, StartTime_);
            Walk_.SkipFolders.push_back(folder->Id());
            QuarantineFolder_ = folder.get();
            Quarantine_ = std::move(folder);
        } catch (const EQuarantineError& error) {
            WriteStderr(std::string("vantrel-scan: ") + error.what() + "\n");
            return kExitError;
        }
        return 0;
    }

    void SetUpChecks() {
        if (!Rules_.FamilyRules.empty()) MoreFamilyRules_ = CompileFamilyRules(Rules_.FamilyRules);
        AddLoaderNames(Learning_, Rules_.LoaderNames,
                       MoreFamilyRules_ ? FamilyNeedles(*MoreFamilyRules_) : std::vector<std::string>{});
        Checks_.DryRun = Options_.DryRun;
        Checks_.Diff = Options_.Diff;
        Checks_.FamilyRules = Options_.FamilyRules;
        Checks_.Quarantine = Quarantine_.get();
        Checks_.Counters = &Counters_;
        Checks_.Learning = &Learning_;
        Checks_.MoreCompiledFiles = Rules_.CompiledFiles;
        Checks_.MoreFamilyRules = MoreFamilyRules_.get();
        if (!Options_.StopOnError)
            Checks_.OnFileError = [this](const std::string& path, const EScanError& error) {
                const auto* io = dynamic_cast<const EInOutError*>(&error);
                Output_->FileError(io ? io->Path : path, ErrorMessage(error), false);
            };
    }

    void SetUpWalk() {
        Walk_.Stop = &StopRequested;
        Walk_.OnWalkError = [this](const std::string& path, const std::string& reason) {
            Output_->WalkError(path, reason);
        };
        Walk_.OnFolderEntered = [this](const std::string& path) { Output_->FolderEntered(path); };
        Walk_.OneFileSystem = Options_.OneFileSystem;
        Walk_.SkipPseudoFileSystems = true;
        Walk_.ReadAhead = CheckReadAhead(Options_.Jobs != 0 ? Options_.Jobs : DefaultReadAheadThreads());
        // A file the scan checks is noted by the watch too, so that the
        // scan's own writes do not bring it back.
        OnFileFound_ = [this](const TFileInfo& info, const TFoundFile& found) {
            CheckOne(info, found);
            if (Watch_) Watch_->Checked(found.Folder, found.Name, found.Status);
        };
    }

    // Watched before the scan, so that nothing written during it is missed.
    int StartWatch() {
        if (!Options_.Watch) return 0;
        TResult why;
        const std::string& first = Folders_.front().Directory;
        WatchRoot_ = Fs_.OpenFolder(StartingFolder(first), why);
        std::string note, refused;
        if (WatchRoot_) Watcher_ = MakeWatcher(*WatchRoot_, WatchMethodWanted(), note, refused);
        if (!Watcher_) {
            Output_->FileError(
                first, TrFormat("cannot be watched: %s", {WatchRoot_ ? refused : Fs_.ErrorText(why)}), true);
            return kExitError;
        }
        if (!Options_.Quiet) Output_->Inform(note);
        TTreeWatchOptions watching;
        watching.QueueCap = WatchQueueCap();
        watching.Stop = &StopRequested;
        watching.SkipFolders = Walk_.SkipFolders;
        watching.OneFileSystem = Options_.OneFileSystem;
        watching.OnRescan = [this](const std::string& path, const std::string& why) {
            Output_->Notice(path, why);
        };
        watching.OnWalkError = Walk_.OnWalkError;
        auto watch = std::make_unique<TTreeWatch>(
            *Watcher_, [this](const TFileInfo& info, const TFoundFile& found) { CheckOne(info, found); }, Fs_,
            watching);
        try {
            for (const TScanFolder& folder : Folders_)
                watch->AddTree(folder.Directory, ExcludeEvent(Options_.Excludes, folder));
        } catch (const EWatchLimit& limit) {
            Output_->FileError(limit.Path, limit.what(), true);
            return kExitError;
        }
        Watch_ = std::move(watch);
        return 0;
    }

    // Scans every folder in turn, then watches them until a stop; the
    // summary ends both. An error that ends the scan gives the exit status.
    int ScanAndWatch() {
        TSummary summary;
        summary.StartTime = StartTime_;
        try {
            for (const TScanFolder& folder : Folders_) {
                if (StopRequested) break;
                summary.Directories.push_back(folder.Absolute.empty() ? std::string(1, kPathSeparator)
                                                                      : folder.Absolute);
                Walk_.Exclude = ExcludeEvent(Options_.Excludes, folder);
                if (QuarantineFolder_) QuarantineFolder_->ScanningFolder(folder.Directory, folder.Absolute);
                ScanDirectory(folder.Directory, OnFileFound_, Fs_, Walk_);
            }
            if (Watch_ && !StopRequested) {
                if (!Options_.Quiet)
                    Output_->Inform(TrFormat("the scan is done; watching %s folders until SIGINT or SIGTERM",
                                             {std::to_string(Watch_->Folders())}));
                Watch_->Run();
            }
            summary.BytesRead = Counters_.BytesRead;
            summary.Seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - Started_).count();
            TSummary counts = Output_->Counts;
            counts.BytesRead = summary.BytesRead;
            counts.Seconds = summary.Seconds;
            counts.Directories = summary.Directories;
            counts.StartTime = summary.StartTime;
            Output_->Finish(counts, StopExitStatus());
        } catch (const EWatchLimit& limit) {
            Output_->FileError(limit.Path, limit.what(), true);
            return kExitError;
        } catch (const EInOutError& error) {
            Output_->FileError(error.Path, ErrorMessage(error), true);
            return kExitError;
        } catch (const EScanError& error) {
            Output_->Fatal(ErrorMessage(error));
            return kExitError;
        } catch (const EOutputFailed& failed) {
            return OutputFailed(failed);
        } catch (const std::exception& error) {
            Output_->Fatal(error.what());
            return kExitError;
        }
        return 0;
    }

    int ExitStatus() const {
        if (Output_->PipeClosed) EndOnClosedPipe();
        if (StopExitStatus() != 0) {
            const std::string said =
                Watch_ ? TrFormat("stopped by %s; the watch ended", {StopCause()})
                       : TrFormat("stopped by %s; the rest of the tree was not scanned", {StopCause()});
            WriteStderr("vantrel-scan: " + said + "\n");
            return StopExitStatus();
        }
        if (Output_->HadErrors) return kExitError;
        return Output_->Found ? kExitFound : kExitClean;
    }

    void CheckOne(const TFileInfo& info, const TFoundFile& found) {
        Output_->FileFound(info.Dir);
        CheckFile(info, found, *Output_, Checks_);
    }

    // The folder the walk opens for `directory`: the root for an empty one.
    static std::string StartingFolder(const std::string& directory) {
        return directory.empty() ? std::string(1, kPathSeparator) : directory;
    }

    const TOptions& Options_;
    TPlatform& Fs_;
    TAddedRules Rules_;
    std::unique_ptr<TLogFile> LogFile_;
    std::int64_t StartTime_ = 0;
    std::chrono::steady_clock::time_point Started_;
    std::unique_ptr<TOutput> Output_;
    std::vector<TScanFolder> Folders_;
    std::unique_ptr<TQuarantine> Quarantine_;
    TQuarantineFolder* QuarantineFolder_ = nullptr;  // Quarantine_, unless a dry run
    TCheckCounters Counters_;
    TFamilyLearning Learning_;
    std::shared_ptr<const TFamilyRuleSet> MoreFamilyRules_;
    TCheckOptions Checks_;
    TWalkOptions Walk_;
    TFileFoundEvent OnFileFound_;
    std::unique_ptr<TFolder> WatchRoot_;
    std::unique_ptr<TWatcher> Watcher_;
    std::unique_ptr<TTreeWatch> Watch_;
};

int Scan(const TOptions& options) {
    return TScanCommand(options).Run();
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
        return UsageError(Tr("'--journal' writes to the systemd journal, which only Linux has"));
    try {
        return Scan(options);
    } catch (const EOutputFailed& failed) {
        // Reports made before the walk (a folder that cannot be opened).
        return OutputFailed(failed);
    }
}
