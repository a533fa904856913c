// The core's options under vantrel-scan's administrator features: the walk's
// stop request, exclusions and skipped folders; the checks' dry run and
// keep-going; the platform's move into another folder; the quarantine's
// manifest before the move.
#include "scan/Checks.h"
#include "Diff.h"
#include "FaultyPlatform.h"
#include "Json.h"
#include "Output.h"
#include "platform/posix/PosixPlatform.h"
#include "Quarantine.h"
#include "base/Sha256.h"
#include "TempTree.h"
#include "VirusBytes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <cstring>
#include <atomic>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

/// Runs the checks over a whole tree, as vantrel-scan does.
void CheckTree(const std::string& root, TScanLog& log, TPlatform& fs, const TCheckOptions& options) {
    // Default walk options, so every file below `root` is passed to CheckFile with the same log
    // and options; anything CheckFile throws leaves ScanDirectory too, which the strict KeepGoing
    // case relies on.
    ScanDirectory(
        root, [&](const TFileInfo& info, const TFoundFile& found) { CheckFile(info, found, log, options); },
        fs);
}

// Cuts the tree's root and the one separator after it, so "<root>/keep/a.lsp" becomes
// "keep/a.lsp"; sorting makes the result independent of the walk's order. Every path must start
// with the root.
std::vector<std::string> RelativePaths(const TempTree& tree, const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& path : paths) out.push_back(path.substr(tree.Root.size() + 1));
    return Sorted(out);
}

}  // namespace

// Three files in two folders and at the top, so a walk that ignored the flag would make up to
// three calls.
TEST(WalkOptions, StopRequestIsNeverClearedByTheWalk) {
    TempTree tree{{"a/1.txt", "1"}, {"b/2.txt", "2"}, {"3.txt", "3"}};
    // The flag is set before the walk starts.
    std::atomic<bool> stop{true};
    TWalkOptions options;
    // The walk holds only a pointer, so the callback below can raise the flag while the walk runs.
    options.Stop = &stop;
    int calls = 0;
    // A request made before the walk: not one file.
    ScanDirectory(
        tree.Root, [&](const TFileInfo&, const TFoundFile&) { ++calls; }, DefaultPlatform(), options);
    EXPECT_EQ(calls, 0);
    // The walk reads the flag but leaves it raised, so a caller that reuses it must clear it
    // itself, as the next step does.
    EXPECT_TRUE(stop);
    // A request during the walk ends it after the file in hand.
    stop = false;
    calls = 0;
    ScanDirectory(
        tree.Root,
        [&](const TFileInfo&, const TFoundFile&) {
            ++calls;
            // Raised inside the first call: with three files present, exactly one call proves the
            // walk looks at the flag between files.
            stop = true;
        },
        DefaultPlatform(), options);
    EXPECT_EQ(calls, 1);
}

// The q folder stands for the quarantine: its file must never be visited, whatever the predicate
// says.
TEST(WalkOptions, ExcludedEntriesAndSkippedFoldersAreNotVisited) {
    TempTree tree{{"keep/a.lsp", ""},       {"keep/deep/b.fas", ""}, {"cache/c.lsp", ""},
                  {"keep/cache/d.lsp", ""}, {"e.bak", ""},           {"q/quarantined.fas", ""}};
    TResult why;
    // SkipFolders takes the folder's identity, not its path, so the id is read once from the
    // platform; the result of OpenFolder is not checked and must succeed here.
    const TFileId quarantineId = DefaultPlatform().OpenFolder(tree.Path("q"), why)->Id();
    struct Case {
        const char* what;
        TExcludeEvent exclude;
        std::vector<std::string> visited;
        std::vector<std::string> offered;  // what the predicate saw ("F relative" / "D relative")
    };
    // Every file except q/quarantined.fas, which SkipFolders keeps out in every case.
    const std::vector<std::string> all = {"keep/a.lsp", "keep/deep/b.fas", "cache/c.lsp", "keep/cache/d.lsp",
                                          "e.bak"};
    // Case two excludes both folders named "cache" (at the top and under keep); case three
    // excludes one folder by its path below the root, so keep/cache/d.lsp is still visited.
    const Case cases[] = {
        {"nothing excluded", nullptr, all, {}},
        {"a folder name at any depth",
         [](const std::string&, const std::string& name, bool folder) { return folder && name == "cache"; },
         {"keep/a.lsp", "keep/deep/b.fas", "e.bak"},
         {}},
        {"a relative path",
         [](const std::string& relative, const std::string&, bool) { return relative == "keep/deep"; },
         {"keep/a.lsp", "cache/c.lsp", "keep/cache/d.lsp", "e.bak"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TWalkOptions options;
        options.Exclude = c.exclude;
        // Set in every case, so even with no predicate the quarantine folder stays out.
        options.SkipFolders = {quarantineId};
        std::vector<std::string> seen;
        ScanDirectory(
            tree.Root,
            [&](const TFileInfo& info, const TFoundFile&) { seen.push_back(info.Dir + "/" + info.Name); },
            DefaultPlatform(), options);
        // Compared sorted, so only the set of visited files counts.
        EXPECT_EQ(RelativePaths(tree, seen), Sorted(c.visited));
    }
    // The predicate sees paths below the starting folder, with the kind.
    std::vector<std::string> offered;
    // Fresh options without SkipFolders: here q and its file are offered to the predicate too.
    TWalkOptions options;
    // Records each offer as "D" or "F", the path below the root and the bare name, and always
    // answers false, so every folder is entered and every entry is offered.
    options.Exclude = [&](const std::string& relative, const std::string& name, bool folder) {
        offered.push_back(std::string(folder ? "D " : "F ") + relative + " " + name);
        return false;
    };
    ScanDirectory(
        tree.Root, [](const TFileInfo&, const TFoundFile&) {}, DefaultPlatform(), options);
    // Folders are offered before their contents can be reached, e.g. "D keep/cache cache" and then
    // "F keep/cache/d.lsp d.lsp"; no entry shows the starting folder itself.
    EXPECT_EQ(Sorted(offered), Sorted({"D keep keep", "F keep/a.lsp a.lsp", "D keep/deep deep",
                                       "F keep/deep/b.fas b.fas", "D cache cache", "F cache/c.lsp c.lsp",
                                       "D keep/cache cache", "F keep/cache/d.lsp d.lsp", "F e.bak e.bak",
                                       "D q q", "F q/quarantined.fas quarantined.fas"}));
}

// One tree is checked as a dry run and an identical one for real; the dry run must change nothing,
// yet log the same decisions.
TEST(DryRun, MakesNoChangingCallAndReportsWhatARealRunDoes) {
    // A virus-sized file, an infected source, a source that starts with the startup definition, a
    // source holding the copy line, and a leftover temporary file of this program.
    const std::vector<TFileRow> rows = {{"v.fas", Sized(kHead2, 4421)},
                                        {"src/acad.lsp", kInfected},
                                        {"src/all.lsp", "(defun s::startup ()\r\n\r\nrest\r\n"},
                                        {"src/copy.mnl", "(a)\r\n" + kVirusCopyLine + "\r\n(b)\r\n"},
                                        {".vantrel-123456.tmp", "stale"}};
    auto build = [&](TempTree& tree) {
        // Both trees must be built the same way so that their logs can be compared line by line.
        for (const TFileRow& row : rows) tree.Add(row.Path, row.Bytes);
        // Old enough to count as abandoned by a real run.
        std::system(("touch -d '2000-01-01' '" + tree.Path(".vantrel-123456.tmp") + "'").c_str());
    };
    TempTree dryTree, realTree;
    build(dryTree);
    build(realTree);

    // No fault is set: the faulty platform is used only to record each call the dry run makes.
    TFaultyPlatform faulty;
    TMemoryLog dryLog;
    TCheckOptions dry;
    dry.DryRun = true;
    CheckTree(dryTree.Root, dryLog, faulty, dry);
    // rfind(name, 0) == 0 tests whether the call starts with the name, so any changing operation
    // fails the test with its full call text.
    for (const std::string& call : faulty.Calls) {
        for (const char* changing :
             {"SetAttributes", "Lock", "RemoveFile", "RenameNoReplace", "LinkNoReplace", "CreateTempFile",
              "KeepAs", "MoveToFolder", "RemoveAbandonedTempFile"})
            EXPECT_NE(call.rfind(changing, 0), 0u) << call;
    }
    // Byte for byte, every file of the dry tree is as it was built.
    for (const TFileRow& row : rows) EXPECT_EQ(dryTree.Read(row.Path), row.Bytes) << row.Path;

    TMemoryLog realLog;
    // The real run on the second tree, with the default platform and default options.
    CheckTree(realTree.Root, realLog, DefaultPlatform(), {});
    // The same files, the same decisions: only the actions' names differ (and
    // a dry run leaves this program's own leftovers alone).
    auto normalized = [](const TMemoryLog& log, const std::string& root) {
        std::vector<std::string> out;
        for (const TScanEvent& event : log.Events) {
            // Removals of stale temporary files are dropped from both logs, since only the real
            // run removes them.
            if (event.Action == TScanAction::TempRemoved) continue;
            // Maps WouldDelete to Deleted and WouldClean to Cleaned, so the two logs can match.
            TScanAction action = event.Action == TScanAction::WouldDelete  ? TScanAction::Deleted
                                 : event.Action == TScanAction::WouldClean ? TScanAction::Cleaned
                                                                           : event.Action;
            // The path is cut back to its part below the root, which differs between the two
            // trees; action, hash and reason kind are kept as numbers.
            out.push_back(std::to_string(static_cast<int>(action)) + " " + event.Path.substr(root.size()) +
                          " " + event.Sha256 + " " + std::to_string(static_cast<int>(event.Reason.Kind)));
        }
        return Sorted(out);
    };
    EXPECT_EQ(normalized(dryLog, dryTree.Root), normalized(realLog, realTree.Root));
    // Pins the dry log's size, so an event missing from both logs alike is still caught.
    EXPECT_EQ(dryLog.Events.size(), 7u);
}

// The diff and the hash of a dry run must match what a real run records for the same infected
// source.
TEST(DryRun, RepairedBytesAreTheRealRunsAndTheHashesNameWhatGoes) {
    TempTree dryTree{{"acad.lsp", kInfected}}, realTree{{"acad.lsp", kInfected}};
    TCheckOptions dry;
    dry.DryRun = true;
    dry.Diff = true;
    TMemoryLog dryLog;
    CheckTree(dryTree.Root, dryLog, DefaultPlatform(), dry);
    TCheckOptions real;
    real.Diff = true;
    TMemoryLog realLog;
    CheckTree(realTree.Root, realLog, DefaultPlatform(), real);
    // Two events from each run; the second is the repair's.
    ASSERT_EQ(dryLog.Events.size(), 2u);
    ASSERT_EQ(realLog.Events.size(), 2u);
    const TScanEvent& would = dryLog.Events[1];
    EXPECT_EQ(would.Action, TScanAction::WouldClean);
    // The real run leaves only the first line of the infected source.
    EXPECT_EQ(realTree.Read("acad.lsp"), "(setq x 1)\r\n");
    const std::string diff = cli::UnifiedDiff("P", would.Diff);
    EXPECT_EQ(
        diff,
        "--- P\n+++ P\n@@ -1,4 +1,1 @@\n (setq x 1)\n-(setq flagx t)\n-(setq bz \"(setq flagx t)\")\n-)\n");
    // The real run's diff prints the same text.
    EXPECT_EQ(cli::UnifiedDiff("P", realLog.Events[1].Diff), diff);
    // The cut tail: from the start marker's line to the end.
    EXPECT_EQ(would.Sha256, Sha256Hex(kInfected.substr(kInfected.find("(setq flagx"))));
    // The reason's start and end line numbers are the first and last removed lines of the diff
    // above.
    EXPECT_EQ(would.Reason.Start.Number, 2);
    EXPECT_EQ(would.Reason.Body.Text, "(setq bz \"(setq flagx t)\")");
    EXPECT_EQ(would.Reason.End.Number, 4);
}

// A dry run must still fail where a real run could not create its new file in the folder.
TEST(DryRun, EndsOnTheErrorARealRunEndsOnWhereNothingCanBeCreated) {
    TempTree tree{{"a/acad.lsp", kInfected}};
    TFaultyPlatform faulty;
    // The folder "a" cannot create files and fails with code 5.
    faulty.Fail(TOp::CanCreateFiles, tree.Path("a"), 5);
    TMemoryLog log;
    TCheckOptions dry;
    dry.DryRun = true;
    try {
        CheckTree(tree.Root, log, faulty, dry);
        // Reached only if the dry run returned without an error.
        ADD_FAILURE() << "no error";
    } catch (const EInOutError& error) {
        EXPECT_EQ(error.Code, 5);
        // The error names the file being repaired, not the folder that failed.
        EXPECT_EQ(error.Path, tree.Path("a/acad.lsp"));
    }
    // The error leaves the source as it was.
    EXPECT_EQ(tree.Read("a/acad.lsp"), kInfected);
}

// Each case fails one operation in folder b; with OnFileError set, that file is reported and the
// files in a and c are still handled.
TEST(KeepGoing, AFileThatFailsIsReportedAndTheOthersAreStillChecked) {
    struct Case {
        const char* what;
        TOp op;
        // For TempWrite the fault is set on the folder b, where the cut-back's temporary file is
        // written.
        std::string file;  // relative
    };
    const Case cases[] = {
        {"a head that cannot be read", TOp::Read, "b/v.fas"},
        {"a cut-back that cannot be written", TOp::TempWrite, "b"},
        {"a file that cannot be opened", TOp::OpenFile, "b/acad.lsp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built again per case, since each run deletes and repairs files.
        TempTree tree{{"a/v.fas", Sized(kHead2, 4421)},
                      {"b/v.fas", Sized(kHead2, 4421)},
                      {"b/acad.lsp", kInfected},
                      {"c/acad.lsp", kInfected}};
        TFaultyPlatform faulty;
        // Code 30 has no system error behind it, so its message reads "I/O error 30" (see the
        // Output test).
        faulty.Fail(c.op, tree.Path(c.file), 30);
        std::vector<std::string> errors;
        TCheckOptions options;
        // The hook records the path below the root and the message; setting it is what keeps the
        // scan going.
        options.OnFileError = [&](const std::string& path, const EScanError& error) {
            errors.push_back(path.substr(tree.Root.size() + 1) + ": " + error.what());
        };
        TMemoryLog log;
        CheckTree(tree.Root, log, faulty, options);
        // Exactly one file fails in each case.
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        EXPECT_NE(errors[0].find("I/O error 30"), std::string::npos) << errors[0];
        // Every other file was dealt with.
        EXPECT_FALSE(tree.Exists("a/v.fas"));
        EXPECT_EQ(tree.Read("c/acad.lsp"), "(setq x 1)\r\n");
        // b/v.fas stays only when its own read failed; in the other cases it is deleted.
        EXPECT_EQ(tree.Exists("b/v.fas"), c.op == TOp::Read);

        // Without the hook the same fault ends the scan.
        TempTree again{{"b/v.fas", Sized(kHead2, 4421)}, {"b/acad.lsp", kInfected}};
        TFaultyPlatform strict;
        strict.Fail(c.op, again.Path(c.file), 30);
        TMemoryLog strictLog;
        // Default options have no hook, so the same fault escapes CheckTree as an EScanError.
        EXPECT_THROW(CheckTree(again.Root, strictLog, strict, {}), EScanError);
    }
}

// The move is tried inside one file system and, where /dev/shm is separate from /tmp, across two.
TEST(MoveToFolder, KeepsContentsModeOwnerAndTimeWithinAndAcrossFileSystems) {
    struct stat tmp, shm;
    // The cross-device case needs /dev/shm and /tmp to exist on different devices and /dev/shm to
    // be writable.
    const bool otherFs = stat("/dev/shm", &shm) == 0 && stat("/tmp", &tmp) == 0 && shm.st_dev != tmp.st_dev &&
                         access("/dev/shm", W_OK) == 0;
    for (bool across : {false, true}) {
        SCOPED_TRACE(across ? "across file systems" : "one file system");
        if (across && !otherFs) {
            std::cout << "skipped: no second file system at /dev/shm\n";
            continue;
        }
        TempTree tree{{"src/v.fas", Sized(kHead2, 4421)}};
        TempTree* targetTree = &tree;
        std::unique_ptr<TempTree> other;
        if (across) {
            // mkdtemp replaces the X's in the pattern with the name of the folder it made.
            char pattern[] = "/dev/shm/vantrel-test.XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            // A TempTree is made, its own root removed and swapped for the folder on /dev/shm, so
            // Read can be used on the target.
            other = std::make_unique<TempTree>();
            std::filesystem::remove_all(other->Root);
            other->Root = pattern;
            targetTree = other.get();
        } else {
            // Within one file system the target is the q folder in the same tree.
            tree.Add("q/");
        }
        const std::string targetPath = across ? targetTree->Root : tree.Path("q");
        // The set-user-ID bit is included so that the move must keep special bits, not only the
        // permission bits.
        chmod(tree.Path("src/v.fas").c_str(), 04751);
        // Only root can give the file another owner; the mode is set again because chown may clear
        // the set-user-ID bit.
        if (geteuid() == 0) {
            ASSERT_EQ(chown(tree.Path("src/v.fas").c_str(), 1234, 5678), 0);
            chmod(tree.Path("src/v.fas").c_str(), 04751);
        }
        // A fixed past time, which a copy would not keep unless it set it on purpose.
        std::system(("touch -d '2001-02-03 04:05:06' '" + tree.Path("src/v.fas") + "'").c_str());
        struct stat before;
        ASSERT_EQ(stat(tree.Path("src/v.fas").c_str(), &before), 0);

        TResult why;
        auto folder = DefaultPlatform().OpenFolder(tree.Path("src"), why);
        auto target = DefaultPlatform().OpenFolder(targetPath, why);
        ASSERT_TRUE(folder && target);
        TEntryStatus status;
        // The entry's id from Status is passed to OpenFile, which opens that very file.
        ASSERT_TRUE(folder->Status("v.fas", status).Ok());
        auto file = folder->OpenFile("v.fas", status.Id);
        ASSERT_TRUE(file);
        // The file is moved into the target under the new name "ID-1".
        ASSERT_TRUE(folder->MoveToFolder("v.fas", *file, *target, "ID-1").Ok());
        EXPECT_FALSE(tree.Exists("src/v.fas"));
        struct stat after;
        ASSERT_EQ(stat((targetPath + "/ID-1").c_str(), &after), 0);
        // Mode, owner, group and modification second must all be the source's.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(targetTree->Read(across ? "ID-1" : "q/ID-1"), Sized(kHead2, 4421));
        // No temporary copy is left, and an entry at the name is never replaced.
        std::size_t entries = 0;
        // Exactly one entry in the target: the moved file, with no temporary copy left beside it.
        for (auto& e : std::filesystem::directory_iterator(targetPath)) entries += e.exists() ? 1 : 0;
        EXPECT_EQ(entries, 1u);
        tree.Add("src/w.fas", "w");
        ASSERT_TRUE(folder->Status("w.fas", status).Ok());
        auto second = folder->OpenFile("w.fas", status.Id);
        // A second move to the same name is refused with code 80 and leaves the new source
        // untouched.
        EXPECT_EQ(folder->MoveToFolder("w.fas", *second, *target, "ID-1").Code, 80);
        EXPECT_EQ(tree.Read("src/w.fas"), "w");
    }
}

// Each case fails either the manifest's opening or its append with code 101, with and without the
// OnFileError hook.
TEST(Quarantine, AManifestThatCannotBeWrittenStopsTheMoveAndTheScan) {
    // Also where errors on single files are passed over: every file after
    // would fail the same way.
    const std::pair<TOp, bool> cases[] = {
        {TOp::Append, false}, {TOp::Append, true}, {TOp::OpenForAppend, false}, {TOp::OpenForAppend, true}};
    for (const auto& [op, passOver] : cases) {
        SCOPED_TRACE(std::string(OpName(op)) + (passOver ? ", errors passed over" : ""));
        // The "q/" row makes an empty quarantine folder.
        TempTree tree{{"src/v.fas", Sized(kHead2, 4421)}, {"q/", ""}};
        TFaultyPlatform faulty;
        faulty.Fail(op, tree.Path("q/manifest.jsonl"), 101);
        TMemoryLog log;
        bool failed = false, passedOver = false;
        try {
            // Constructed inside the try, so an error while the manifest is opened counts as well.
            cli::TQuarantineFolder quarantine(faulty, tree.Path("q"), 0);
            TCheckOptions options;
            options.Quarantine = &quarantine;
            if (passOver)
                options.OnFileError = [&](const std::string&, const EScanError&) { passedOver = true; };
            CheckTree(tree.Path("src"), log, faulty, options);
        } catch (const EInOutError& error) {
            // An EInOutError counts only when it carries the injected code.
            failed = error.Code == 101;
        } catch (const cli::EQuarantineError&) {
            // An EQuarantineError counts only when opening the manifest was the operation made to
            // fail.
            failed = op == TOp::OpenForAppend;
        }
        EXPECT_TRUE(failed);
        // The hook is never called: a manifest failure is not passed over as an error on a single
        // file.
        EXPECT_FALSE(passedOver);
        EXPECT_TRUE(tree.Exists("src/v.fas")) << "nothing moved";
        EXPECT_TRUE(log.Events.empty());
        // No call to MoveToFolder was made at all, not just one that failed.
        for (const std::string& call : faulty.Calls) EXPECT_NE(call.rfind("MoveToFolder", 0), 0u) << call;
    }
}

TEST(Quarantine, ASourceThatIsAllVirusGoesIntoItOnlyAsItWasRead) {
    // With a quarantine, a source that is nothing but virus code is taken into
    // it as the virus files are, instead of to its backup name beside it; a
    // save made after it was read keeps the name and nothing is taken.
    const std::string virus = "(defun s::startup ()\r\n\r\n(virus)\r\n";
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "saved after the reading" : "unchanged");
        // The quarantine lives in a second tree, outside the one being scanned.
        TempTree tree{{"a/all.lsp", virus}}, beside;
        const std::string path = tree.Path("a/all.lsp");
        TFaultyPlatform fs;
        fs.Fail(TOp::HoldOffWriters, path);  // the save below is made from this thread
        int reads = 0;
        // On the second read of the source, the file is rewritten, so its content differs from
        // what was first read.
        fs.Before = [&](TOp op, const std::string& at) {
            if (save && op == TOp::Read && at == path && ++reads == 2)
                std::ofstream(path, std::ios::binary | std::ios::trunc) << "(setq mine 1)\r\n";
        };
        // The quarantine folder Q does not exist yet and is made inside `beside`.
        cli::TQuarantineFolder quarantine(fs, beside.Path("Q"), fs.Now());
        TCheckOptions options;
        options.Quarantine = &quarantine;
        TMemoryLog log;
        CheckTree(tree.Root, log, fs, options);

        // In neither case is a backup left beside the source.
        EXPECT_FALSE(tree.Exists(std::string("a/all.lsp") + kBackupSuffix));
        const std::vector<std::string> taken = FolderNames(beside.Path("Q"));
        ASSERT_FALSE(log.Events.empty());
        const TScanEvent& last = log.Events.back();
        if (save) {
            EXPECT_EQ(tree.Read("a/all.lsp"), "(setq mine 1)\r\n");
            EXPECT_EQ(last.Action, TScanAction::ChangedDuringRepair);
            // Only the manifest is in Q: the saved file was not taken.
            EXPECT_EQ(taken, std::vector<std::string>{"manifest.jsonl"});
        } else {
            EXPECT_FALSE(tree.Exists("a/all.lsp"));
            EXPECT_EQ(last.Action, TScanAction::Deleted);
            EXPECT_EQ(last.BackupPath, "") << "no backup beside it";
            ASSERT_EQ(taken.size(), 2u);
            // The entry that is not the manifest holds the source's bytes exactly as they were
            // read.
            EXPECT_EQ(beside.Read("Q/" + (taken[0] == "manifest.jsonl" ? taken[1] : taken[0])), virus);
        }
    }
}

// Each case builds an error from a code and a system error number and checks the text shown for
// it.
TEST(Output, AnIOErrorSaysTheSystemsReasonWhereItIsKnown) {
    // The walk says the system's text for a folder it cannot read; a file the
    // checks cannot read or write says the same for the same cause.
    struct Case {
        // `sysError` 0 means no system error lies behind the code.
        int code, sysError;
        std::string message;
    };
    const Case cases[] = {
        {5, EACCES, std::strerror(EACCES)},
        {5, EPERM, std::strerror(EPERM)},
        {101, ENOSPC, std::strerror(ENOSPC)},
        {19, EROFS, std::strerror(EROFS)},
        {30, EIO, std::strerror(EIO)},
        {10000 + EXDEV, EXDEV, std::strerror(EXDEV)},
        // No system error behind the code: the code's own message.
        {19, 0, "Disk write-protected"},
        {30, 0, "I/O error 30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // With a system error the message is strerror's text for it, whatever the code; without
        // one, the code's own message.
        EXPECT_EQ(cli::ErrorMessage(EInOutError(c.code, "/cad/A.LSP", c.sysError)), c.message);
        if (c.sysError) {
            // The platform's ErrorText for the same pair gives the same words.
            EXPECT_EQ(cli::ErrorMessage(EInOutError(c.code, "/cad/A.LSP", c.sysError)),
                      DefaultPlatform().ErrorText({c.code, c.sysError}));
        }
    }
    // A string-list error's message is shown unchanged.
    EXPECT_EQ(cli::ErrorMessage(EStringListError("Cannot open file \"/a\". Permission denied")),
              "Cannot open file \"/a\". Permission denied");
}

namespace {

// The diff of lines given as a unified diff writes them: "-" removed, " " kept.
TRepairDiff DiffOf(const std::vector<std::string>& lines) {
    // The first character of each line marks it: "-" is removed, anything else is kept; the rest
    // of the line is its content. Every line must have at least that one character.
    TDiffBuilder builder;
    for (const std::string& line : lines) builder.Line(line[0] == '-', std::string_view(line).substr(1));
    return builder.Finish();
}

// Numbered('-', 1, 3) gives "-1", "-2", "-3": both ends are included.
std::vector<std::string> Numbered(char kind, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(kind + std::to_string(i));
    return out;
}

// Joins the parts in order into one list.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The lines Numbered makes, each followed by a newline, as the diff prints them: Shown('-', 1, 2)
// is "-1\n-2\n".
std::string Shown(char kind, int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += kind + std::to_string(i) + "\n";
    return out;
}

}  // namespace

// The label "P" is printed on both header lines; each hunk shows up to three kept lines around its
// removals.
TEST(Diff, ShowsRemovedLinesWithNumbersAndEscapesBytes) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::string expected;
    };
    const Case cases[] = {
        {"a cut tail",
         {" a", " b", " c", "-d", "-e", "-f"},
         "--- P\n+++ P\n@@ -1,6 +1,3 @@\n a\n b\n c\n-d\n-e\n-f\n"},
        {"one line from the middle, three lines of context",
         {" 1", " 2", " 3", " 4", "-X", " 5", " 6", " 7", " 8"},
         "--- P\n+++ P\n@@ -2,7 +2,6 @@\n 2\n 3\n 4\n-X\n 5\n 6\n 7\n"},
        {"two hunks far apart",
         {"-X", " 1", " 2", " 3", " 4", " 5", " 6", " 7", " 8", "-Y"},
         "--- P\n+++ P\n@@ -1,4 +1,3 @@\n-X\n 1\n 2\n 3\n@@ -7,4 +6,3 @@\n 6\n 7\n 8\n-Y\n"},
        {"two removals six lines apart share a hunk",
         {"-X", " 1", " 2", " 3", " 4", " 5", " 6", "-Y", " 7"},
         "--- P\n+++ P\n@@ -1,9 +1,7 @@\n-X\n 1\n 2\n 3\n 4\n 5\n 6\n-Y\n 7\n"},
        {"everything removed", {"-a", "-b"}, "--- P\n+++ P\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
        {"bytes that are not UTF-8, C1 and bidirectional controls, tabs kept",
         {" ok", "-\xff\tz\x01",
          "-a\xc2\x9b"
          "2J\xe2\x80\xae"},
         "--- P\n+++ P\n@@ -1,3 +1,1 @@\n ok\n-\\xFF\tz\\x01\n-a\\xC2\\x9B2J\\xE2\\x80\\xAE\n"},
        {"nothing removed", {" a", " b"}, ""},
        {"a long hunk shows its first lines and counts the rest", Join({{" a"}, Numbered('-', 1, 1000)}),
         "--- P\n+++ P\n@@ -1,1001 +1,1 @@\n a\n" + Shown('-', 1, kDiffHunkLines - 1) + "... " +
             std::to_string(1001 - kDiffHunkLines) + " more lines not shown\n"},
        {"a long line shows its first bytes and counts the rest",
         {" a", "-" + std::string(kDiffLineBytes + 100, 'x')},
         "--- P\n+++ P\n@@ -1,2 +1,1 @@\n a\n-" + std::string(kDiffLineBytes, 'x') +
             " ... 100 more bytes not shown\n"},
    };
    // An empty result is expected when nothing is removed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cli::UnifiedDiff("P", DiffOf(c.lines)), c.expected);
    }
    // Many hunks: the first ones are shown, the others counted.
    std::vector<std::string> apart;
    // Each removal is followed by seven kept lines, one more than two contexts of three cover, so
    // every removal makes its own hunk: kDiffHunks + 5 in all.
    for (std::size_t i = 0; i < kDiffHunks + 5; ++i) {
        apart.push_back("-x");
        for (int k = 0; k < 7; ++k) apart.push_back(" y");
    }
    const std::string many = cli::UnifiedDiff("P", DiffOf(apart));
    std::size_t hunks = 0;
    // Every hunk header follows a newline, including the first one after "+++ P", so this counts
    // them all.
    for (std::size_t at = 0; (at = many.find("\n@@ ", at)) != std::string::npos; ++at) ++hunks;
    EXPECT_EQ(hunks, kDiffHunks);
    // The hunks past the limit are only counted, on one line at the end.
    EXPECT_NE(many.find("\n... 5 more hunks not shown\n"), std::string::npos)
        << many.substr(many.size() - 200);
}

// Each sample is written as JSON, parsed back and turned into bytes again, and must come back
// unchanged.
TEST(Json, WritesAndReadsBackStringsAndBytes) {
    // The NUL sample is built with an explicit length of 5 so the NUL and the "x" after it are
    // kept.
    const std::string samples[] = {"plain", "quote \" and \\ and \n\t\x01", "中文 path",
                                   std::string("nul\0x", 5), "bad \xff\xfe bytes"};
    for (const std::string& sample : samples) {
        cli::TJson parsed;
        ASSERT_TRUE(cli::ParseJson(cli::JsonBytes(sample), parsed)) << cli::JsonBytes(sample);
        std::string back;
        ASSERT_TRUE(cli::BytesOf(parsed, back));
        EXPECT_EQ(back, sample);
    }
    cli::TJson parsed;
    // Each of these is rejected: an unclosed object, a missing value, a trailing comma, a raw
    // invalid byte in a string, text after the value, and a cut-off literal.
    for (const char* bad : {"{", "{\"a\":}", "[1,]", "\"\xff\"", "{\"a\":1} x", "nul"})
        EXPECT_FALSE(cli::ParseJson(bad, parsed)) << bad;
}

// The digests of the empty input, a three-byte input and a million bytes, which spans many blocks.
TEST(Sha256, KnownDigests) {
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}
