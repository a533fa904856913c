// Nothing lost, nothing skipped: two scans at once, repeated infections,
// stale temporary files, a full disk, and trees deeper than the open-file
// limit or than any walk should go.
#include "scan/Checks.h"
#include "ChildProcess.h"
#include "FaultyPlatform.h"
#include "scan/FileActions.h"
#include "lisp/LispMarkers.h"
#include "TempTree.h"
#include "VirusBytes.h"
#include "base/WideText.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// Returns the user's own code, a CR LF, then the virus body. A repair that cuts the virus off
// should leave exactly `mine` followed by that CR LF, as the checks below expect.
std::string Infected(const std::string& mine) {
    return mine + "\r\n" + kVirusBody;
}

// Looks only at the names FolderNames gives for `dir`. It is used to prove that no repair left its
// temporary file behind.
bool HasTempFile(const std::string& dir) {
    for (const std::string& name : FolderNames(dir))
        if (IsTempFileName(name)) return true;
    return false;
}

}  // namespace

// Two child processes scan the same tree at the same moment, and each sends back its count of
// Cleaned events. If every file is cut back by only one of them, the counts add up to exactly
// kFiles.
TEST(RepairSafety, TwoScansOfOneTreeAtOnceRepairEachFileOnceAndLoseNothing) {
    constexpr int kFiles = 40;
    TempTree tree;
    for (int i = 0; i < kFiles; ++i)
        tree.Add("s/" + std::to_string(i) + ".lsp", Infected("(setq n " + std::to_string(i) + ")"));
    // `ready` carries the start signal from the parent to both children, and `counts` carries one
    // byte back from each child.
    int ready[2], counts[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(counts), 0);
    std::vector<pid_t> children;
    for (int scan = 0; scan < 2; ++scan) {
        children.push_back(StartChild([&] {
            char go;
            // Blocks until the parent writes. Exit code 3 means the start byte never came.
            if (read(ready[0], &go, 1) != 1) return 3;
            TMemoryLog log;
            ScanTree(tree.Root, log, DefaultPlatform());
            // A single byte is enough, since there are only 40 files, so no count can be above 40.
            const char cleaned = static_cast<char>(
                std::count_if(log.Events.begin(), log.Events.end(),
                              [](const TScanEvent& e) { return e.Action == TScanAction::Cleaned; }));
            // Exit code 4 means the count could not be sent back.
            return write(counts[1], &cleaned, 1) == 1 ? 0 : 4;
        }));
    }
    // Both start at once.
    ASSERT_EQ(write(ready[1], "gg", 2), 2);
    for (pid_t child : children) {
        TChildEnd end = WaitChild(child, std::chrono::seconds(30));
        EXPECT_TRUE(end.ExitedWith(0)) << end.Describe();
    }
    int total = 0;
    for (int scan = 0; scan < 2; ++scan) {
        char n = 0;
        // The two bytes may arrive in either order; only their sum is checked.
        ASSERT_EQ(read(counts[0], &n, 1), 1);
        total += n;
    }
    for (int fd : {ready[0], ready[1], counts[0], counts[1]}) close(fd);
    EXPECT_EQ(total, kFiles) << "each infected file is cut back exactly once";
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "s/" + std::to_string(i) + ".lsp";
        SCOPED_TRACE(name);
        EXPECT_EQ(tree.Read(name), "(setq n " + std::to_string(i) + ")\r\n");
        // The plain backup holds the infected original. A numbered `.~1~` backup would only appear
        // if a second repair had run on the same file.
        EXPECT_EQ(tree.Read(name + kBackupSuffix), Infected("(setq n " + std::to_string(i) + ")"));
        EXPECT_FALSE(tree.Exists(name + kBackupSuffix + ".~1~")) << "no second repair";
    }
    EXPECT_FALSE(HasTempFile(tree.Path("s")));
}

// The file is replaced with a new infected version three times, and a scan follows each time. The
// newest backup takes the plain backup name, and older ones are kept under numbers in order of
// age: `~1~` holds version 1 and `~2~` holds version 2.
TEST(RepairSafety, EveryInfectionOfAFileKeepsItsOwnBackup) {
    TempTree tree;
    const std::vector<std::string> versions = {Infected("(setq v 1)"), Infected("(setq v 2)\r\n(setq w 2)"),
                                               Infected("(setq v 3)")};
    for (std::size_t i = 0; i < versions.size(); ++i) {
        SCOPED_TRACE(i + 1);
        // Adding again overwrites ACAD.LSP with the next infected version.
        tree.Add("ACAD.LSP", versions[i]);  // infected again: a new file in its place
        TMemoryLog log;
        ScanTree(tree.Root, log);
        EXPECT_EQ(log.Lines.back(), std::string(kLogCleaned) + tree.Path("ACAD.LSP"));
    }
    EXPECT_EQ(tree.Read("ACAD.LSP"), "(setq v 3)\r\n");
    EXPECT_EQ(tree.Read("ACAD.LSP.VIR.$$$"), versions[2]);
    EXPECT_EQ(tree.Read("ACAD.LSP.VIR.$$$.~1~"), versions[0]);
    EXPECT_EQ(tree.Read("ACAD.LSP.VIR.$$$.~2~"), versions[1]);
    // Four names: the repaired source plus its three backups.
    EXPECT_EQ(FolderNames(tree.Root).size(), 4u);
}

// A user's folder that stands at ACAD.LSP.VIR.$$$ blocks the backup, but the walk still goes into
// it. Each case gives the last action logged for the source and whether OnFileError is called.
TEST(RepairSafety, AFolderStandingAtTheBackupNameIsNeitherMovedNorSkipped) {
    // Only an older backup file makes room; a user's folder of that name
    // stays where it is, its files are scanned, and the source it blocks is
    // left as it was.
    struct Case {
        const char* what;
        std::string source;
        TScanAction action;  // the last action for the source
    };
    // For the cut-back case, the expected last action is Checking, with one reported failure. For
    // the all-virus case, it is DeleteFailed, with no OnFileError call.
    const Case cases[] = {
        {"cut-back", kInfected, TScanAction::Checking},
        {"all virus", kVirusBody, TScanAction::DeleteFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        tree.Add("ACAD.LSP", c.source);
        tree.Add("ACAD.LSP.VIR.$$$/NOTE.TXT", "mine");
        // A file inside the blocking folder that the scan is expected to remove. This shows the
        // folder's contents are still checked.
        tree.Add("ACAD.LSP.VIR.$$$/V.FAS", Sized(kHead2, 4421));
        TMemoryLog log;
        std::vector<std::string> failed;
        TCheckOptions options;
        // Records every path whose check raised an error, so the count can be compared with the
        // case.
        options.OnFileError = [&](const std::string& path, const EScanError&) { failed.push_back(path); };
        // ScanDirectory with CheckFile is used here, rather than ScanTree, so that these options
        // with their OnFileError hook reach each check.
        ScanDirectory(
            tree.Root,
            [&](const TFileInfo& info, const TFoundFile& found) { CheckFile(info, found, log, options); },
            DefaultPlatform());
        EXPECT_EQ(tree.Read("ACAD.LSP"), c.source) << "the source is left as it was";
        EXPECT_EQ(tree.Read("ACAD.LSP.VIR.$$$/NOTE.TXT"), "mine");
        EXPECT_FALSE(tree.Exists("ACAD.LSP.VIR.$$$/V.FAS")) << "the folder's virus file is found";
        // The exact root listing shows that no new backup, numbered backup or temporary file was
        // made beside the source.
        EXPECT_EQ(FolderNames(tree.Root), (std::vector<std::string>{"ACAD.LSP", "ACAD.LSP.VIR.$$$"}));
        std::vector<TScanAction> sourceActions;
        for (const TScanEvent& event : log.Events)
            if (event.Path == tree.Path("ACAD.LSP")) sourceActions.push_back(event.Action);
        ASSERT_FALSE(sourceActions.empty());
        EXPECT_EQ(sourceActions.back(), c.action);
        EXPECT_EQ(failed.size(), c.action == TScanAction::Checking ? 1u : 0u)
            << "a failed cut-back is reported";
    }
}

// A name is cleaned up only if it matches `.vantrel-<something>.tmp`, is older than the start of
// the walk, and has no lock held on it. The cases each break one of these conditions.
TEST(RepairSafety, StaleTemporaryFilesAreRemovedOnlyWhenAbandoned) {
    struct Case {
        const char* what;
        std::string name;
        long age;   // seconds before now (negative: after the walk began)
        bool held;  // another descriptor holds it under a lock
        bool removed;
    };
    const Case cases[] = {
        {"abandoned by an interrupted scan", ".vantrel-123456.tmp", 3600, false, true},
        {"abandoned, long random part", ".vantrel-98765432109.tmp", 86400, false, true},
        {"held by a scan at work", ".vantrel-223456.tmp", 3600, true, false},
        {"made after the walk began", ".vantrel-323456.tmp", -30, false, false},
        {"not ours: no leading dot", "vantrel-423456.tmp", 3600, false, false},
        {"not ours: nothing between prefix and suffix", ".vantrel-.tmp", 3600, false, false},
        {"not ours: other suffix", ".vantrel-523456.tmpx", 3600, false, false},
    };
    TempTree tree;
    std::vector<int> locks;
    for (const Case& c : cases) {
        tree.Add("sub/" + c.name, "half-written repair");
        const std::string path = tree.Path("sub/" + c.name);
        // Sets both access and modification times to now minus `age`. A negative age of -30 puts
        // the file 30 seconds in the future, so it counts as made after the walk began.
        const timespec times[2] = {{time(nullptr) - c.age, 0}, {time(nullptr) - c.age, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        // An exclusive flock is taken on a separate descriptor. That descriptor stays open until
        // the end of the test, so the lock lasts for the whole scan.
        if (c.held) {
            int fd = open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
            locks.push_back(fd);
        }
    }
    TMemoryLog log;
    ScanTree(tree.Root, log);
    std::vector<std::string> expectedLines;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tree.Exists("sub/" + c.name), !c.removed);
        if (c.removed) expectedLines.push_back(std::string(kLogTempRemoved) + tree.Path("sub/" + c.name));
    }
    // Both lists are sorted before comparing, so the order in which the walk met the files does
    // not matter.
    std::sort(log.Lines.begin(), log.Lines.end());
    std::sort(expectedLines.begin(), expectedLines.end());
    EXPECT_EQ(log.Lines, expectedLines);
    // Removing a stale temporary file must never be logged as a finding.
    for (const TScanEvent& event : log.Events) EXPECT_FALSE(IsFinding(event.Action)) << "no finding";
    for (int fd : locks) close(fd);
}

namespace {

/// Nested folders "d" made and removed through descriptors, level by level:
/// their paths are far longer than any path the system takes.
class TDeepTree {
public:
    /// `depth` folders named `folderName` below `root`; `fileBytes` as `fileName` at `fileDepth`.
    TDeepTree(std::string root, int depth, int fileDepth, const std::string& fileName,
              const std::string& fileBytes, std::string folderName = "d")
        : Root_(std::move(root)), Name_(std::move(folderName)) {
        // Every folder is made and opened relative to its parent's descriptor, so no full path is
        // ever handed to the system. At most two folder descriptors are open at any one time.
        int fd = open(Root_.c_str(), O_RDONLY | O_DIRECTORY);
        for (int level = 1; level <= depth && fd >= 0; ++level) {
            // Stops at the first folder that cannot be made. Made_ then records only the levels
            // that really exist, so the destructor removes only those.
            if (mkdirat(fd, Name_.c_str(), 0755) != 0) break;
            int next = openat(fd, Name_.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = next;
            // Level 1 is Root_/Name_. The file goes into the folder `fileDepth` levels down.
            if (level == fileDepth) {
                int file = openat(fd, fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (file >= 0) {
                    if (write(file, fileBytes.data(), fileBytes.size()) !=
                        static_cast<ssize_t>(fileBytes.size()))
                        ADD_FAILURE() << "short write";
                    close(file);
                }
            }
            Made_ = level;
        }
        if (fd >= 0) close(fd);
    }
    // First walks down by descriptor to the deepest folder it can reopen, up to Made_ levels. Then
    // it climbs back up, one level at a time.
    ~TDeepTree() {
        int fd = open(Root_.c_str(), O_RDONLY | O_DIRECTORY);
        int level = 0;
        // If a reopen fails, `level` stops short. The removal below then climbs only from the
        // depth it actually reached.
        for (int next; level < Made_ && (next = openat(fd, Name_.c_str(), O_RDONLY | O_DIRECTORY)) >= 0;
             ++level) {
            close(fd);
            fd = next;
        }
        // From the bottom up: empty each folder, then remove it from its parent.
        for (; level > 0; --level) {
            RemoveFiles(fd);
            // The parent is found through "..", relative to the open descriptor, since the full
            // path is too long for the system to accept.
            int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = parent;
            unlinkat(fd, Name_.c_str(), AT_REMOVEDIR);
        }
        close(fd);
    }
    int Made() const { return Made_; }
    /// The path of the folder `level` folders down.
    std::string PathAt(int level) const {
        std::string path = Root_;
        for (int i = 0; i < level; ++i) path += "/" + Name_;
        return path;
    }

private:
    // fdopendir is given a duplicate, because closedir closes the descriptor it was given, and
    // `fd` is still needed for the unlinks. All names are collected before any unlink, so the
    // listing is not changed while it is being read. Entries of type DT_DIR, which include "." and
    // "..", are skipped.
    static void RemoveFiles(int fd) {
        DIR* stream = fdopendir(dup(fd));
        if (!stream) return;
        std::vector<std::string> names;
        while (dirent* entry = readdir(stream))
            if (entry->d_type != DT_DIR) names.push_back(entry->d_name);
        closedir(stream);
        for (const std::string& name : names) unlinkat(fd, name.c_str(), 0);
    }
    std::string Root_;
    std::string Name_;
    int Made_ = 0;
};

// One report from the walk's error callback: the path it could not handle and the reason text.
struct TWalkError {
    std::string Path, Reason;
};

// Scans `root` through `fs` into `log`; returns the errors the walk reported.
std::vector<TWalkError> ScanTreeForErrors(const std::string& root, TScanLog& log, TPlatform& fs) {
    std::vector<TWalkError> errors;
    ScanTree(root, log, fs, [&](const std::string& p, const std::string& r) { errors.push_back({p, r}); });
    return errors;
}

}  // namespace

// Sorted listings put a.txt before the subfolder m and z.txt after it. To reach z.txt, the walk
// must come back to folders it had to close. The count is 30 levels times 2 files, plus
// bottom.fas, which gives 61.
TEST(DeepTree, AWalkPastTheOpenFolderLimitFindsEverythingInOrder) {
    // At every level a file before the subfolder and one after it, so that
    // the walk comes back to folders it had to close.
    TempTree tree;
    std::string rel;
    for (int level = 0; level < 30; ++level) {
        tree.Add(rel + "a.txt", "a");
        tree.Add(rel + "z.txt", "z");
        rel += "m/";
    }
    tree.Add(rel + "bottom.fas", Sized(kHead1, 3055));
    auto sorted = [](std::vector<TDirEntry>& entries) {
        std::sort(entries.begin(), entries.end(),
                  [](const TDirEntry& a, const TDirEntry& b) { return a.Name < b.Name; });
    };
    // A limit far above the depth gives the reference order to compare against.
    TFaultyPlatform unlimited;
    unlimited.ReorderListing = sorted;
    unlimited.FolderLimit = 1000;
    const std::vector<std::string> expected = WalkPaths(tree.Root, unlimited);
    ASSERT_EQ(expected.size(), 61u);
    // With each lower limit, the same paths must come in the same order, with no errors. Open
    // folders must never exceed the limit, and none may remain open at the end.
    for (std::size_t limit : {2u, 3u, 8u}) {
        SCOPED_TRACE(limit);
        TFaultyPlatform fs;
        fs.ReorderListing = sorted;
        fs.FolderLimit = limit;
        std::vector<std::string> errors;
        EXPECT_EQ(WalkPaths(tree.Root, fs,
                            [&](const std::string& path, const std::string&) { errors.push_back(path); }),
                  expected);
        EXPECT_TRUE(errors.empty());
        EXPECT_LE(fs.MostOpenFolders, static_cast<int>(limit)) << "open folders stay within the limit";
        EXPECT_EQ(fs.OpenFolders, 0);
    }
    // And the checks act at the bottom.
    TFaultyPlatform fs;
    fs.FolderLimit = 2;
    TMemoryLog log;
    ScanTree(tree.Root, log, fs);
    EXPECT_EQ(log.Lines, std::vector<std::string>{std::string(kLogDeleted) + tree.Path(rel + "bottom.fas")});
}

// With a limit of 2, the walk has to close m while inside m/n. It then has to reopen m from its
// child, and that reopen is made to fail with the given code. Only m is reported. Its remaining
// entry, z.txt, is skipped, while files deeper under m/n are still visited.
TEST(DeepTree, AFolderThatCannotBeFoundAgainIsReported) {
    // The walk had to close "m" and cannot reopen it from its child.
    TempTree tree{{"m/n/o/x.txt", "x"}, {"m/z.txt", "z"}, {"m/n/z.txt", "z"}};
    TFaultyPlatform fs;
    fs.ReorderListing = [](std::vector<TDirEntry>& entries) {
        std::sort(entries.begin(), entries.end(),
                  [](const TDirEntry& a, const TDirEntry& b) { return a.Name < b.Name; });
    };
    fs.FolderLimit = 2;
    fs.Fail(TOp::OpenParent, tree.Path("m"), 5);
    std::vector<TWalkError> errors;
    const auto paths = WalkPaths(tree.Root, fs, [&](const std::string& p, const std::string& r) {
        errors.push_back({p, r});
    });
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Path, tree.Path("m"));
    EXPECT_EQ(errors[0].Reason, fs.ErrorText({5, 0}));
    EXPECT_EQ(std::count(paths.begin(), paths.end(), tree.Path("m/z.txt")), 0)
        << "the rest of m is not visited";
    EXPECT_EQ(std::count(paths.begin(), paths.end(), tree.Path("m/n/o/x.txt")), 1);
}

// Each level adds 251 bytes to the path. Summing the path lengths from the root down to level 160
// gives roughly 251 × 160 × 161 / 2, about 3.2 MB. That is more than twice the budget, so the walk
// is forced to close folders.
TEST(DeepTree, LongPathsKeepTheOpenFoldersPathsWithinTheirBudget) {
    // 160 folders of 250-byte names: paths of 40,000 bytes at the bottom,
    // whose folders, all open, would keep about 3 MB of paths.
    TempTree tree;
    constexpr int kDepth = 160;
    TDeepTree deep(tree.Root, kDepth, kDepth, "BOTTOM.FAS", Sized(kHead1, 3055), std::string(250, 'n'));
    ASSERT_EQ(deep.Made(), kDepth);
    std::size_t allOpen = 0;
    for (int level = 0; level <= kDepth; ++level) allOpen += deep.PathAt(level).size();
    ASSERT_GT(allOpen, 2 * kOpenFolderPathBytes) << "the budget must bite";
    TFaultyPlatform fs;
    fs.FolderLimit = 1000;
    TMemoryLog log;
    const std::vector<TWalkError> errors = ScanTreeForErrors(tree.Root, log, fs);
    EXPECT_EQ(log.Lines,
              std::vector<std::string>{std::string(kLogDeleted) + deep.PathAt(kDepth) + "/BOTTOM.FAS"});
    EXPECT_TRUE(errors.empty());
    EXPECT_LE(fs.MostOpenFolderPathBytes, kOpenFolderPathBytes);
    // At least the folder being walked and the child it opens must be open at the same time.
    EXPECT_GE(fs.MostOpenFolders, 2) << "the folder in hand and the one it opens";
    EXPECT_EQ(fs.OpenFolders, 0);
}

// A child process lowers its open-file limit to 64, both soft and hard, and then scans a tree 150
// folders deep. Running it in a child keeps the lowered limit away from the rest of the test run.
TEST(DeepTree, AWalkUnderALowOpenFileLimitFindsTheFileAtTheBottom) {
    TempTree tree;
    TDeepTree deep(tree.Root, 150, 150, "BOTTOM.FAS", Sized(kHead1, 3055));
    ASSERT_EQ(deep.Made(), 150);
    const std::string bottom = deep.PathAt(150) + "/BOTTOM.FAS";
    TChildEnd end = RunChild(
        [&] {
            // Exit code 10 means the limit could not be set, 11 means the walk reported errors,
            // and 12 means the bottom file was not the only line logged.
            rlimit limit{64, 64};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
            TMemoryLog log;
            int errors = 0;
            ScanTree(tree.Root, log, DefaultPlatform(),
                     [&](const std::string&, const std::string&) { ++errors; });
            if (errors != 0) return 11;
            if (log.Lines != std::vector<std::string>{std::string(kLogDeleted) + bottom}) return 12;
            return 0;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(end.ExitedWith(0)) << end.Describe() << " (10: no limit set, 11: walk errors, 12: not found)";
    struct stat st;
    // The scan in the child deleted the bottom file on disk, so the parent can no longer find it.
    EXPECT_NE(stat(bottom.c_str(), &st), 0);
}

// /dev/shm is used when it is a writable folder. Otherwise the system temporary folder is used.
TEST(DeepTree, ATreeTwentyThousandLevelsDeepIsWalkedToTheCapAndTheRestReported) {
    // In memory where the machine has a shared one: removing 20,000 folders
    // from a journalled disk takes many seconds.
    struct stat shm;
    const bool haveShm = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0;
    TempTree tree(TInFolder{haveShm ? "/dev/shm" : std::filesystem::temp_directory_path().string()});
    constexpr int kDepth = 20000;
    // The file sits one level above kMaxWalkDepth, so it is within reach. The first error is
    // expected at level kMaxWalkDepth + 1.
    const int fileDepth = static_cast<int>(kMaxWalkDepth) - 1;
    TDeepTree deep(tree.Root, kDepth, fileDepth, "DEEP.FAS", Sized(kHead1, 3055));
    ASSERT_EQ(deep.Made(), kDepth);
    TFaultyPlatform fs;
    TMemoryLog log;
    const std::vector<TWalkError> errors = ScanTreeForErrors(tree.Root, log, fs);
    EXPECT_EQ(log.Lines,
              std::vector<std::string>{std::string(kLogDeleted) + deep.PathAt(fileDepth) + "/DEEP.FAS"});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Path, deep.PathAt(static_cast<int>(kMaxWalkDepth) + 1))
        << "the first folder too deep";
    EXPECT_NE(errors[0].Reason.find("too deep"), std::string::npos) << errors[0].Reason;
    // No FolderLimit is set on `fs` here, so the bound checked is the limit of the default
    // platform.
    EXPECT_LE(fs.MostOpenFolders, static_cast<int>(DefaultPlatform().OpenFolderLimit()));
    EXPECT_EQ(fs.OpenFolders, 0);
}

// The locked folder is reported with the EACCES text, and the walk carries on to the other folder.
TEST(DeepTree, AFolderTheUserCannotReadIsReported) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every folder; the fault platform's cases cover it";
    TempTree tree{{"locked/x.fas", Sized(kHead1, 3055)}, {"open/y.txt", "y"}};
    ASSERT_EQ(chmod(tree.Path("locked").c_str(), 0), 0);
    std::vector<TWalkError> errors;
    const auto paths =
        WalkPaths(tree.Root, DefaultPlatform(), [&](const std::string& p, const std::string& r) {
            errors.push_back({p, r});
        });
    EXPECT_EQ(paths, std::vector<std::string>{tree.Path("open/y.txt")});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Path, tree.Path("locked"));
    EXPECT_EQ(errors[0].Reason, std::strerror(EACCES));
}

namespace {

/// A small tmpfs mounted over a fresh folder for the life of the object.
class TSmallDisk {
public:
    // Mounts over the fresh folder's root. If the mount fails, the reason is kept in Why and
    // Mounted stays false, so callers can skip the test.
    explicit TSmallDisk(const std::string& options) {
        if (mount("vantrel-test", Tree.Root.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            Why = std::string("cannot mount a tmpfs here (") + std::strerror(errno) +
                  "): needs root with mount permission";
            return;
        }
        Mounted = true;
    }
    ~TSmallDisk() {
        // The destructor body runs before the Tree member is destroyed, so the mount is lifted
        // before the folder under it is cleaned up. MNT_DETACH unmounts even if something is still
        // busy on it.
        if (Mounted) umount2(Tree.Root.c_str(), MNT_DETACH);
    }
    /// Uses up what is left: space (`inodes` false) or inodes.
    void Fill(bool inodes) {
        // Inodes are used up by making empty files until open fails. Space is used up by writing
        // 4096-byte blocks until write returns zero or fails.
        if (inodes) {
            for (int i = 0;; ++i) {
                int fd =
                    open(Tree.Path("fill" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0) break;
                close(fd);
            }
        } else {
            int fd = open(Tree.Path("filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            const std::string block(4096, 'f');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            close(fd);
        }
    }
    TempTree Tree;
    bool Mounted = false;
    std::string Why;
};

}  // namespace

// `kept` is at least 200,000 bytes. Each small disk has room for the source before Fill runs: 1 MB
// of space in one case, 32 inodes in the other. After Fill, there is no room left for a repaired
// copy.
TEST(SmallDisk, ARepairThatRunsOutOfSpaceOrInodesLeavesTheOriginalUntouched) {
    std::string kept;
    for (int i = 0; kept.size() < 200000; ++i)
        kept += "(setq line" + std::to_string(i) + " \"the user's own code\")\r\n";
    const std::string infected = kept + kVirusBody;
    const std::string withCopyLine = kept + std::string(kCopyLine) + "\r\n" + kept;
    struct Case {
        const char* what;
        bool inodes;
        bool cutBack;  // else a copy-line removal
    };
    const Case cases[] = {
        {"disk full, cut-back", false, true},
        {"no inodes left, cut-back", true, true},
        {"disk full, copy-line removal", false, false},
        {"no inodes left, copy-line removal", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TSmallDisk disk(c.inodes ? "size=4m,nr_inodes=32" : "size=1m,nr_inodes=1000");
        // GTEST_SKIP returns from the whole test, so no later case runs either.
        if (!disk.Mounted) GTEST_SKIP() << disk.Why;
        const std::string bytes = c.cutBack ? infected : withCopyLine;
        disk.Tree.Add("U.LSP", bytes);
        // A distinct mode is set so that the check afterwards shows the source kept its own mode.
        disk.Tree.SetMode("U.LSP", 0640);
        disk.Fill(c.inodes);
        TMemoryLog log;
        // Reaching ADD_FAILURE means the scan swallowed the error. Each catch clause also checks
        // that the kind of error matches the kind of repair in the case.
        try {
            ScanTree(disk.Tree.Root, log);
            ADD_FAILURE() << "no error";
        } catch (const EInOutError& e) {
            EXPECT_TRUE(c.cutBack);
            EXPECT_EQ(e.Code, 101);
            EXPECT_STREQ(e.what(), "Disk full");
            EXPECT_EQ(e.SysError, ENOSPC);
        } catch (const EStringListError& e) {
            EXPECT_FALSE(c.cutBack);
            EXPECT_EQ(e.what(), CannotCreateFileMessage(disk.Tree.Path("U.LSP"), std::strerror(ENOSPC)));
        }
        EXPECT_TRUE(disk.Tree.Read("U.LSP") == bytes) << "the original is untouched";
        EXPECT_EQ(disk.Tree.Mode("U.LSP"), 0640u);
        EXPECT_FALSE(disk.Tree.Exists("U.LSP.VIR.$$$"));
        EXPECT_FALSE(HasTempFile(disk.Tree.Root));
    }
}

// The backup suffix adds 8 bytes. A 247-byte name becomes 255 bytes, which fits, while a 248-byte
// name would become 256.
TEST(RepairSafety, ASourceWhoseNameLeavesNoRoomForTheBackupSuffixGetsAShortenedBackup) {
    // 255 bytes is the longest name: from 248 bytes on, NAME.VIR.$$$ would
    // be longer. Each case is repaired twice, so the first backup must also
    // get a numbered name that fits.
    const std::string chinese = "图纸";  // 6 bytes: a cut must fall between characters
    struct Case {
        const char* what;
        std::string name;
        bool shortened;
    };
    std::string utf8;
    while (utf8.size() + chinese.size() + 4 <= 254) utf8 += chinese;
    const Case cases[] = {
        {"247 bytes: the usual name still fits", std::string(243, 'a') + ".lsp", false},
        {"248 bytes", std::string(244, 'b') + ".lsp", true},
        {"255 bytes", std::string(251, 'c') + ".lsp", true},
        {"Chinese characters", utf8 + ".lsp", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string backup = BackupName(c.name);
        EXPECT_EQ(backup == c.name + kBackupSuffix, !c.shortened);
        EXPECT_TRUE(backup.ends_with(kBackupSuffix));
        EXPECT_LE(backup.size(), kMaxNameBytes) << backup;
        // Even a numbered name with a six-digit number must still fit in the limit.
        EXPECT_LE(NumberedBackupName(backup, 100000).size(), kMaxNameBytes) << backup;
        // Conversion succeeds only for valid UTF-8. It fails if a shortened name split a character
        // between its bytes.
        EXPECT_TRUE(Utf8ToUtf16(backup).has_value()) << "cut between the bytes of a character";
        TempTree tree;
        // In the second round, the backup name is already taken. The first backup must therefore
        // move to number 1, and that numbered name must also fit.
        for (int round = 1; round <= 2; ++round) {
            const std::string mine = "(setq round " + std::to_string(round) + ")";
            tree.Add(c.name, Infected(mine));
            TMemoryLog log;
            ScanTree(tree.Root, log);
            // Each scan logs two events. The second is the repair, carrying the backup path.
            ASSERT_EQ(log.Events.size(), 2u);
            EXPECT_EQ(log.Events[1].Action, TScanAction::Cleaned);
            EXPECT_EQ(log.Events[1].BackupPath, tree.Path(backup));
            // A note line accompanies the repair only when the backup name had to be shortened.
            EXPECT_EQ(BackupNoteLine(log.Events[1]).empty(), !c.shortened);
            EXPECT_EQ(tree.Read(c.name), mine + "\r\n");
            EXPECT_EQ(tree.Read(backup), Infected(mine));
        }
        EXPECT_EQ(tree.Read(NumberedBackupName(backup, 1)), Infected("(setq round 1)"))
            << "the older backup is kept";
    }
    // Two long names alike in their first 225 bytes keep apart.
    const std::string stem(240, 'd');
    EXPECT_NE(BackupName(stem + "1.lsp"), BackupName(stem + "2.lsp"));
}
