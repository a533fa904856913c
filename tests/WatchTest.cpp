// The watch of trees after a scan, driven by scripted reports and a clock of
// the test's own, on real folders: when a file is handed over, how often,
// what is never handed over, and what a lost or overflowing stream of
// reports costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#ifdef __linux__
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#endif

#include "TempTree.h"
#include "scan/TreeWatch.h"

using namespace vantrel;
using namespace vantrel::testing;
using namespace std::chrono_literals;

namespace {

// Hands over the reports the test scripts, one batch per Wait; a Wait with
// nothing scripted lets the test's clock run on by the time waited.
class TScriptedWatcher : public TWatcher {
public:
    explicit TScriptedWatcher(std::chrono::nanoseconds& clock) : Clock_(clock) {}
    std::string Method() const override { return "script"; }
    TResult Watch(TFolder& folder) override {
        if (Watched.size() == Limit) throw EWatchLimit(folder.Path(), "no more watches");
        Watched.push_back(folder.Id());
        return {};
    }
    void Wait(int milliseconds, std::vector<TWatchEvent>& out) override {
        if (Batches.empty()) {
            Clock_ += std::chrono::milliseconds(milliseconds);
            return;
        }
        out = std::move(Batches.front());
        Batches.pop_front();
    }
    std::deque<std::vector<TWatchEvent>> Batches;
    std::vector<TFileId> Watched;
    std::size_t Limit = static_cast<std::size_t>(-1);

private:
    std::chrono::nanoseconds& Clock_;
};

TFileId FolderId(const TempTree& tree, const std::string& relative = "") {
    TResult why;
    std::unique_ptr<TFolder> folder =
        DefaultPlatform().OpenFolder(relative.empty() ? tree.Root : tree.Path(relative), why);
    if (!folder) throw std::runtime_error("cannot open " + relative);
    return folder->Id();
}

// A watch of one tree with the scripted watcher, the test's clock, and a
// record of the files handed over (paths below the tree) and of the rescans.
struct TWatchRig {
    explicit TWatchRig(TempTree& tree, TTreeWatchOptions options = {}, TExcludeEvent exclude = {})
        : Tree(tree), Watcher(Now) {
        options.Stop = &Stop;
        options.OnRescan = [this](const std::string& path, const std::string&) { Rescans.push_back(path); };
        Watch = std::make_unique<TTreeWatch>(
            Watcher,
            [this](const TFileInfo& info, const TFoundFile&) {
                Checked.push_back((info.Dir + kPathSeparator + info.Name).substr(Tree.Root.size() + 1));
                if (OnCheck) OnCheck(info);
            },
            DefaultPlatform(), options, [this] { return Now; });
        EXPECT_TRUE(Watch->AddTree(tree.Root, std::move(exclude)));
    }
    void Report(TWatchEventKind kind, const std::string& folder, const std::string& name) {
        Watcher.Batches.push_back({{kind, FolderId(Tree, folder), name}});
    }
    // Turns until nothing more is scripted, then lets `idle` pass.
    void RunFor(std::chrono::milliseconds idle) {
        while (!Watcher.Batches.empty()) Watch->Turn(0);
        const auto end = Now + idle;
        while (Now < end) Watch->Turn(50);
    }
    TempTree& Tree;
    std::chrono::nanoseconds Now{1s};
    std::atomic<bool> Stop{false};
    TScriptedWatcher Watcher;
    std::vector<std::string> Checked, Rescans;
    std::function<void(const TFileInfo&)> OnCheck;
    std::unique_ptr<TTreeWatch> Watch;
};

std::string Below(const std::string& a, const std::string& b) {
    return a + kPathSeparator + b;
}

// Puts a new file at `relative`, as a repair does: written beside it, then
// renamed over it, so that it is another file whatever identities the system
// reuses (and on Windows, where an open file cannot be removed, too).
void PutNewFile(TempTree& tree, const std::string& relative, const std::string& bytes) {
    tree.Add(relative + ".new", bytes);
    std::filesystem::rename(FsPath(tree.Path(relative + ".new")), FsPath(tree.Path(relative)));
}

}  // namespace

TEST(Watch, EveryFolderOfTheTreeIsWatchedAndNoFileIsCheckedBeforeAReport) {
    TempTree tree{{"a/x.lsp", "1"}, {"a/b/y.lsp", "2"}, {"c/", ""}};
    TWatchRig rig(tree);
    EXPECT_EQ(rig.Watcher.Watched.size(), 4u);
    for (const char* folder : {"", "a", "a/b", "c"})
        EXPECT_NE(std::find(rig.Watcher.Watched.begin(), rig.Watcher.Watched.end(), FolderId(tree, folder)),
                  rig.Watcher.Watched.end())
            << folder;
    rig.RunFor(5s);
    EXPECT_TRUE(rig.Checked.empty());
}

TEST(Watch, AFileWrittenInPiecesIsCheckedOnceAfterItSettles) {
    struct Case {
        const char* Name;
        std::vector<TWatchEventKind> Reports;
        std::chrono::milliseconds NotBefore;  // after the last report
    };
    const Case cases[] = {
        {"closed once", {TWatchEventKind::Closed}, 200ms},
        {"written in pieces, then closed",
         {TWatchEventKind::Written, TWatchEventKind::Written, TWatchEventKind::Written,
          TWatchEventKind::Closed},
         200ms},
        {"closed after each of several pieces",
         {TWatchEventKind::Closed, TWatchEventKind::Closed, TWatchEventKind::Closed},
         200ms},
        {"written and left open", {TWatchEventKind::Written, TWatchEventKind::Written}, 2000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempTree tree{{"d/x.lsp", "(princ)"}};
        TWatchRig rig(tree);
        for (TWatchEventKind kind : c.Reports) {
            rig.Report(kind, "d", "x.lsp");
            rig.Watch->Turn(0);
            rig.Now += 100ms;  // each piece well within the settle time of the last
        }
        rig.Now -= 100ms;
        const auto last = rig.Now;
        while (rig.Now < last + c.NotBefore - 50ms) rig.Watch->Turn(10);
        EXPECT_TRUE(rig.Checked.empty()) << "checked while it was still being written";
        rig.RunFor(3s);
        EXPECT_EQ(rig.Checked, std::vector<std::string>{Below("d", "x.lsp")});
        EXPECT_EQ(rig.Watch->Waiting(), 0u);
    }
}

TEST(Watch, FoldersCreatedOrMovedInAreWatchedAndTheirFilesChecked) {
    TempTree tree{{"a/", ""}};
    TempTree outside{{"m/x.lsp", "1"}, {"m/n/y.fas", "2"}};
    TWatchRig rig(tree);
    // A folder moved in whole: its files arrive without a report of their own.
    std::filesystem::rename(FsPath(outside.Path("m")), FsPath(tree.Path("a/m")));
    rig.Report(TWatchEventKind::FolderAdded, "a", "m");
    rig.RunFor(0ms);
    EXPECT_EQ(Sorted(rig.Checked),
              Sorted({Below("a", Below("m", "x.lsp")), Below("a", Below("m", Below("n", "y.fas")))}));
    for (const char* folder : {"a/m", "a/m/n"})
        EXPECT_NE(std::find(rig.Watcher.Watched.begin(), rig.Watcher.Watched.end(), FolderId(tree, folder)),
                  rig.Watcher.Watched.end())
            << folder;
    // A report from the new folder is now taken.
    rig.Checked.clear();
    tree.Add("a/m/n/z.lsp", "3");
    rig.Report(TWatchEventKind::Closed, "a/m/n", "z.lsp");
    rig.RunFor(1s);
    EXPECT_EQ(rig.Checked, std::vector<std::string>{Below("a", Below("m", Below("n", "z.lsp")))});
    // A folder moved within the tree keeps being found at its new place.
    rig.Checked.clear();
    std::filesystem::rename(FsPath(tree.Path("a/m")), FsPath(tree.Path("moved")));
    rig.Report(TWatchEventKind::FolderAdded, "", "moved");
    tree.Add("moved/n/z.lsp", "4");
    rig.Report(TWatchEventKind::Closed, "moved/n", "z.lsp");
    rig.RunFor(1s);
    EXPECT_EQ(rig.Checked, std::vector<std::string>{Below("moved", Below("n", "z.lsp"))});
}

TEST(Watch, AFolderNamedLikeTheChecksOwnFilesIsWatchedAsTheScanWalksIt) {
    // The checks write files only; a folder of such a name is a user's.
    TempTree tree;
    TWatchRig rig(tree);
    for (const char* name : {"old.VIR.$$$", ".vantrel-Ab12Cd.tmp"}) {
        SCOPED_TRACE(name);
        rig.Checked.clear();
        tree.Add(std::string(name) + "/acad.lsp", "x");
        rig.Report(TWatchEventKind::FolderAdded, "", name);
        rig.RunFor(0ms);
        EXPECT_EQ(rig.Checked, std::vector<std::string>{Below(name, "acad.lsp")});
    }
}

TEST(Watch, ReportsOfAFolderNoLongerInTheTreeAreDropped) {
    TempTree tree{{"a/x.lsp", "1"}};
    TempTree outside;
    TWatchRig rig(tree);
    const TFileId folder = FolderId(tree, "a");
    std::filesystem::rename(FsPath(tree.Path("a")), FsPath(outside.Path("a")));
    rig.Watcher.Batches.push_back({{TWatchEventKind::Closed, folder, "x.lsp"}});
    rig.RunFor(1s);
    EXPECT_TRUE(rig.Checked.empty()) << "a file outside the tree was handed over";
#ifndef _WIN32
    // A link put where the folder was is not followed either.
    std::filesystem::create_directory_symlink(FsPath(outside.Path("a")), FsPath(tree.Path("a")));
    rig.Watcher.Batches.push_back({{TWatchEventKind::Closed, folder, "x.lsp"}});
    rig.Watcher.Batches.push_back({{TWatchEventKind::FolderAdded, FolderId(tree), "a"}});
    rig.RunFor(1s);
    EXPECT_TRUE(rig.Checked.empty()) << "a file outside the tree was handed over";
#endif
}

TEST(Watch, AFolderThatLeftTheTreeAndCameBackIsScannedWhole) {
    // A folder is forgotten when a report from below it cannot be followed
    // back to the tree; the folders below it are still remembered then.
    // Whatever arrived while it was away is checked when it comes back,
    // however deep, whether it comes back whole or one from below it does.
    TempTree tree{{"a/b/c/", ""}};
    TempTree outside;
    TWatchRig rig(tree);
    const TFileId deepest = FolderId(tree, "a/b/c");
    std::filesystem::rename(FsPath(tree.Path("a")), FsPath(outside.Path("a")));
    struct Case {
        const char* Name;
        const char* From;  // below `outside`
        const char* To;    // below the tree
        std::string Expected;
    };
    const Case cases[] = {
        {"the folder", "a", "a", Below("a", Below("b", Below("c", "v.lsp")))},
        {"a folder from below it", "a/b", "b", Below("b", Below("c", "v.lsp"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        outside.Add("a/b/c/v.lsp", std::string("written while away: ") + c.Name);
        rig.Watcher.Batches.push_back({{TWatchEventKind::Closed, deepest, "v.lsp"}});
        rig.RunFor(1s);
        EXPECT_TRUE(rig.Checked.empty()) << "a file outside the tree was handed over";
        std::filesystem::rename(FsPath(outside.Path(c.From)), FsPath(tree.Path(c.To)));
        rig.Report(TWatchEventKind::FolderAdded, "", c.To);
        rig.RunFor(0ms);
        EXPECT_EQ(rig.Checked, std::vector<std::string>{c.Expected});
        rig.Checked.clear();
        std::filesystem::rename(FsPath(tree.Path(c.To)), FsPath(outside.Path(c.From)));
    }
}

TEST(Watch, AFolderThatArrivesUnderAKnownIdentityIsScannedWhole) {
    // Its identity may be a removed folder's, given anew by the system; here
    // a folder known already gets a file unseen (as from outside) and arrives.
    TempTree tree{{"a/b/old.lsp", "checked"}, {"to/", ""}};
    TWatchRig rig(tree);
    rig.Report(TWatchEventKind::Closed, Below("a", "b"), "old.lsp");
    rig.RunFor(1s);
    ASSERT_EQ(rig.Checked.size(), 1u);
    rig.Checked.clear();
    tree.Add("a/b/new.lsp", "never reported");
    std::filesystem::rename(FsPath(tree.Path("a")), FsPath(tree.Path("to/a")));
    rig.Report(TWatchEventKind::FolderAdded, "to", "a");
    rig.RunFor(0ms);
    // The file checked before and unchanged is passed over.
    EXPECT_EQ(rig.Checked, std::vector<std::string>{Below("to", Below("a", Below("b", "new.lsp")))});
}

TEST(Watch, FoldersThatComeAndGoDoNotPileUp) {
    TempTree tree{{"a/", ""}};
    TWatchRig rig(tree);
    const std::size_t before = rig.Watch->Folders();
    for (int i = 0; i < 50; ++i) {
        const std::string name = "t" + std::to_string(i);
        tree.Add("a/" + name + "/");
        const TFileId id = FolderId(tree, "a/" + name);
        rig.Report(TWatchEventKind::FolderAdded, "a", name);
        rig.RunFor(0ms);
        EXPECT_EQ(rig.Watch->Folders(), before + 1);
        std::filesystem::remove(FsPath(tree.Path("a/" + name)));
        rig.Watcher.Batches.push_back({{TWatchEventKind::FolderGone, id, ""}});
        rig.RunFor(0ms);
    }
    EXPECT_EQ(rig.Watch->Folders(), before);
}

TEST(Watch, FilesTheChecksWriteAreNeverCheckedForTheirOwnReports) {
    TempTree tree{{"d/", ""}};
    TWatchRig rig(tree);
    // The temporary files and backups of a repair.
    for (const char* name : {".vantrel-Ab12Cd.tmp", "acad.lsp.VIR.$$$", "acad.lsp.VIR.$$$.~1~"}) {
        tree.Add(std::string("d/") + name, "x");
        rig.Report(TWatchEventKind::Closed, "d", name);
    }
    // A repair that puts a new file at the name, as the checks do.
    tree.Add("d/acad.lsp", "infected");
    rig.OnCheck = [&](const TFileInfo&) { PutNewFile(tree, "d/acad.lsp", "repaired"); };
    rig.Report(TWatchEventKind::Closed, "d", "acad.lsp");
    rig.RunFor(1s);
    EXPECT_EQ(rig.Checked, std::vector<std::string>{Below("d", "acad.lsp")});
    // Its own report of the repaired file comes after the check: passed over.
    rig.OnCheck = nullptr;
    rig.Report(TWatchEventKind::Closed, "d", "acad.lsp");
    rig.RunFor(1s);
    EXPECT_EQ(rig.Checked.size(), 1u);
    // The user's next save is checked.
    tree.Add("d/acad.lsp", "saved by the user");
    rig.Report(TWatchEventKind::Closed, "d", "acad.lsp");
    rig.RunFor(1s);
    EXPECT_EQ(rig.Checked.size(), 2u);
}

TEST(Watch, ARepairIsNotCheckedForItsOwnReportAfterManyCleanChecks) {
    // The scan before the watch repairs a file early, then checks many
    // clean ones; the repair's report is taken only after the scan.
    TempTree tree{{"d/acad.lsp", "infected"}};
    constexpr int kClean = 5000;  // more than the watch remembers of clean checks with a small queue
    for (int i = 0; i < kClean; ++i) tree.Add("d/f" + std::to_string(i) + ".txt", "x");
    TTreeWatchOptions options;
    options.QueueCap = 1;
    TWatchRig rig(tree, options);
    TResult why;
    std::unique_ptr<TFolder> folder = DefaultPlatform().OpenFolder(tree.Path("d"), why);
    ASSERT_TRUE(folder);
    auto scanned = [&](const std::string& name, bool repair) {
        TEntryStatus status;
        ASSERT_TRUE(folder->Status(name, status).Ok());
        if (repair) PutNewFile(tree, "d/" + name, "repaired");
        rig.Watch->Checked(*folder, name, &status);
    };
    scanned("acad.lsp", true);
    for (int i = 0; i < kClean; ++i) scanned("f" + std::to_string(i) + ".txt", false);
    rig.Report(TWatchEventKind::Closed, "d", "acad.lsp");
    rig.RunFor(1s);
    EXPECT_TRUE(rig.Checked.empty()) << "the repaired file was checked for its own report";
}

TEST(Watch, OnlyTheExactFormsOfTheChecksOwnNamesArePassedOver) {
    struct Case {
        const char* Name;
        bool Own;
    };
    const Case cases[] = {
        {".vantrel-Ab12Cd.tmp", true},   {"acad.lsp.VIR.$$$", true},   {"acad.lsp.VIR.$$$.~1~", true},
        {"acad.lsp.VIR.$$$.~12~", true}, {"acad.VIR.$$$.lsp", false},  {"acad.lsp.VIR.$$$.~x~", false},
        {"acad.lsp.VIR.$$$.~~", false},  {"acad.lsp.VIR.$$$x", false}, {"acad.lsp", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsOwnFileName(c.Name), c.Own) << c.Name;
}

TEST(Watch, AFileStillBeingWrittenWhenItIsCheckedIsCheckedAgainOnItsReport) {
    // The writer finishes while the check looks at the first bytes (a scan
    // of a folder whose reports overflowed, or the scan before the watch).
    TempTree tree{{"d/v.fas", "first"}};
    TWatchRig rig(tree);
    rig.OnCheck = [&](const TFileInfo&) {
        std::ofstream rest(FsPath(tree.Path("d/v.fas")), std::ios::binary | std::ios::app);
        rest << " and the rest";
    };
    rig.Report(TWatchEventKind::Closed, "d", "v.fas");
    rig.RunFor(1s);
    ASSERT_EQ(rig.Checked.size(), 1u);
    // The writer's report of its close: the file is not as the check saw it.
    rig.OnCheck = nullptr;
    rig.Report(TWatchEventKind::Closed, "d", "v.fas");
    rig.RunFor(1s);
    EXPECT_EQ(rig.Checked.size(), 2u);
    // Nothing new since: passed over.
    rig.Report(TWatchEventKind::Closed, "d", "v.fas");
    rig.RunFor(1s);
    EXPECT_EQ(rig.Checked.size(), 2u);
}

TEST(Watch, AFileTheScanCouldNotLookAtIsCheckedOnItsReport) {
    // The scan found no status at the name (the file was being replaced) and
    // checked nothing; the file that arrived meanwhile is checked on its report.
    TempTree tree{{"d/", ""}};
    TWatchRig rig(tree);
    TResult why;
    std::unique_ptr<TFolder> folder = DefaultPlatform().OpenFolder(tree.Path("d"), why);
    ASSERT_TRUE(folder);
    tree.Add("d/x.lsp", "arrived while the scan looked");
    rig.Watch->Checked(*folder, "x.lsp", nullptr);
    rig.Report(TWatchEventKind::Closed, "d", "x.lsp");
    rig.RunFor(1s);
    EXPECT_EQ(rig.Checked, std::vector<std::string>{Below("d", "x.lsp")});
}

TEST(Watch, AFullQueueScansTheFolderAgainOnceAndMemoryStaysBounded) {
    TempTree tree{{"busy/", ""}, {"quiet/q.lsp", "q"}};
    TTreeWatchOptions options;
    options.QueueCap = 4;
    TWatchRig rig(tree, options);
    std::vector<std::string> expected;
    std::vector<TWatchEvent> burst;
    const TFileId busy = FolderId(tree, "busy");
    for (int i = 0; i < 50; ++i) {
        const std::string name = "f" + std::to_string(i) + ".lsp";
        tree.Add("busy/" + name, "x");
        expected.push_back(Below("busy", name));
        // Each file reported several times, as a burst of writes does.
        for (int piece = 0; piece < 3; ++piece) burst.push_back({TWatchEventKind::Written, busy, name});
    }
    rig.Watcher.Batches.push_back(burst);
    rig.Watch->Turn(0);
    EXPECT_LE(rig.Watch->Waiting(), options.QueueCap);
    rig.RunFor(3s);
    EXPECT_EQ(rig.Rescans, std::vector<std::string>{tree.Path("busy")});
    // Every file once: those scanned again are not checked again from the queue.
    EXPECT_EQ(Sorted(rig.Checked), Sorted(expected));
}

TEST(Watch, ReportsTheSystemLostMakeEveryTreeBeScannedAgain) {
    TempTree tree{{"a/x.lsp", "1"}, {"a/b/y.lsp", "2"}, {"z.fas", "3"}};
    TWatchRig rig(tree);
    tree.Add("a/new/w.lsp", "4");  // a folder whose report was lost too
    rig.Watcher.Batches.push_back({{TWatchEventKind::Lost, TFileId{}, ""}});
    rig.RunFor(1s);
    EXPECT_EQ(rig.Rescans, std::vector<std::string>{""});
    EXPECT_EQ(Sorted(rig.Checked), Sorted({Below("a", "x.lsp"), Below("a", Below("b", "y.lsp")), "z.fas",
                                           Below("a", Below("new", "w.lsp"))}));
    EXPECT_NE(std::find(rig.Watcher.Watched.begin(), rig.Watcher.Watched.end(), FolderId(tree, "a/new")),
              rig.Watcher.Watched.end());
}

TEST(Watch, ExcludedAndSkippedFoldersAreNotWatched) {
    TempTree tree{{"keep/", ""}, {"cache/", ""}, {"quarantine/", ""}};
    TTreeWatchOptions options;
    options.SkipFolders = {FolderId(tree, "quarantine")};
    TWatchRig rig(tree, options, [](const std::string&, const std::string& name, bool folder) {
        return folder && name == "cache";
    });
    EXPECT_EQ(rig.Watcher.Watched.size(), 2u);
    for (const char* folder : {"cache", "quarantine"})
        EXPECT_EQ(std::find(rig.Watcher.Watched.begin(), rig.Watcher.Watched.end(), FolderId(tree, folder)),
                  rig.Watcher.Watched.end())
            << folder;
}

TEST(Watch, ExcludedFilesAreNotCheckedOnTheirReports) {
    // As the walk leaves them out: by name, or by the path below the tree.
    TempTree tree{{"d/a.bak", "x"}, {"d/keep.lsp", "x"}, {"d/other.lsp", "x"}, {"keep.lsp", "x"}};
    TWatchRig rig(tree, {}, [](const std::string& below, const std::string& name, bool folder) {
        return !folder && (name == "a.bak" || below == Below("d", "keep.lsp"));
    });
    for (const char* name : {"a.bak", "keep.lsp", "other.lsp"})
        for (TWatchEventKind kind : {TWatchEventKind::Written, TWatchEventKind::Closed})
            rig.Report(kind, "d", name);
    rig.Report(TWatchEventKind::Closed, "", "keep.lsp");
    rig.RunFor(3s);
    EXPECT_EQ(Sorted(rig.Checked), Sorted({Below("d", "other.lsp"), "keep.lsp"}));
}

TEST(Watch, TheSystemsWatchLimitEndsTheWatchWithItsMessage) {
    TempTree tree{{"a/b/c/", ""}};
    std::chrono::nanoseconds now{0};
    TScriptedWatcher watcher(now);
    watcher.Limit = 2;
    TTreeWatch watch(watcher, [](const TFileInfo&, const TFoundFile&) {});
    try {
        watch.AddTree(tree.Root);
        FAIL() << "no limit reached";
    } catch (const EWatchLimit& limit) {
        EXPECT_EQ(limit.Path, tree.Path("a/b"));
        EXPECT_STREQ(limit.what(), "no more watches");
    }
}

TEST(Watch, AStopDuringABurstEndsAfterTheFileInHand) {
    TempTree tree{{"d/", ""}};
    TWatchRig rig(tree);
    std::vector<TWatchEvent> burst;
    for (int i = 0; i < 20; ++i) {
        tree.Add("d/f" + std::to_string(i) + ".lsp", "x");
        burst.push_back({TWatchEventKind::Closed, FolderId(tree, "d"), "f" + std::to_string(i) + ".lsp"});
    }
    rig.Watcher.Batches.push_back(burst);
    rig.OnCheck = [&](const TFileInfo&) { rig.Stop = true; };
    rig.Watch->Turn(0);
    rig.Now += 1s;
    rig.Watch->Run();  // returns at once: the stop is set during the first check
    EXPECT_EQ(rig.Checked.size(), 1u);
}

// The system's own watcher behind the same watch: what it reports of a file
// written, a folder created with a file in it and a file renamed in.
// A watch of one tree with the system's own watcher, as the program makes it.
struct TSystemWatchRig {
    explicit TSystemWatchRig(TempTree& tree) : Tree(tree) {
        TResult why;
        Root = DefaultPlatform().OpenFolder(tree.Root, why);
        if (!Root) throw std::runtime_error("cannot open the tree");
        std::string refused;
        Watcher = MakeWatcher(*Root, TWatchMethod::Best, Note, refused);
        if (!Watcher) throw std::runtime_error("no watcher: " + refused);
        TTreeWatchOptions options;
        options.Stop = &Stop;
        Watch = std::make_unique<TTreeWatch>(
            *Watcher,
            [this](const TFileInfo& info, const TFoundFile&) {
                Checked.push_back((info.Dir + kPathSeparator + info.Name).substr(Tree.Root.size() + 1));
            },
            DefaultPlatform(), options);
        if (!Watch->AddTree(tree.Root)) throw std::runtime_error("cannot watch the tree");
    }
    // Turns until the files checked are `expected` (in any order), or for long enough.
    void Until(const std::vector<std::string>& expected) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (Sorted(Checked) != expected && std::chrono::steady_clock::now() < deadline) Watch->Turn(100);
    }
    TempTree& Tree;
    std::unique_ptr<TFolder> Root;
    std::string Note;
    std::unique_ptr<TWatcher> Watcher;
    std::atomic<bool> Stop{false};
    std::vector<std::string> Checked;
    std::unique_ptr<TTreeWatch> Watch;
};

TEST(Watch, TheSystemsWatcherReportsWhatArrivesByItsFolder) {
    TempTree tree{{"a/", ""}};
    TempTree outside{{"moved.lsp", "m"}};
    TSystemWatchRig rig(tree);

    tree.Add("a/written.lsp", "w");
    tree.Add("new/");
    for (int i = 0; i < 3; ++i) rig.Watch->Turn(100);  // the new folder is watched
    tree.Add("new/inner.lsp", "i");
    std::filesystem::rename(FsPath(outside.Path("moved.lsp")), FsPath(tree.Path("a/moved.lsp")));
    const std::vector<std::string> expected =
        Sorted({Below("a", "written.lsp"), Below("new", "inner.lsp"), Below("a", "moved.lsp")});
    rig.Until(expected);
#ifdef _WIN32
    if (rig.Checked.empty())
        GTEST_SKIP() << rig.Watcher->Method() << " reported nothing here (" << rig.Note << ")";
#endif
    EXPECT_EQ(Sorted(rig.Checked), expected) << rig.Note;
    // Nothing more comes of them: each was checked once.
    for (int i = 0; i < 10; ++i) rig.Watch->Turn(100);
    EXPECT_EQ(rig.Checked.size(), expected.size()) << rig.Note;
}

#ifdef __linux__
TEST(Watch, AFileSystemThatCannotBeWatchedWholeIsWatchedFolderByFolder) {
    // An overlay gives fanotify no file handles (as some network and FUSE
    // file systems do not): its folders are watched one by one.
    TempTree tree{{"ov/", ""}};
    TempTree layers{{"lower/", ""}, {"upper/", ""}, {"work/", ""}};
    const std::string layout = "lowerdir=" + layers.Path("lower") + ",upperdir=" + layers.Path("upper") +
                               ",workdir=" + layers.Path("work");
    if (mount("overlay", tree.Path("ov").c_str(), "overlay", 0, layout.c_str()) != 0)
        GTEST_SKIP() << "cannot mount an overlay here (needs root): " << std::strerror(errno);
    struct TUnmount {
        std::string Path;
        ~TUnmount() { umount2(Path.c_str(), MNT_DETACH); }
    } unmount{tree.Path("ov")};
    TSystemWatchRig rig(tree);
    if (rig.Watcher->Method() != "fanotify")
        GTEST_SKIP() << "the whole file system is not watched: " << rig.Note;
    tree.Add("ov/sub/");
    for (int i = 0; i < 3; ++i) rig.Watch->Turn(100);  // the new folder is watched
    tree.Add("ov/x.lsp", "x");
    tree.Add("ov/sub/y.lsp", "y");
    tree.Add("top.lsp", "t");
    const std::vector<std::string> expected =
        Sorted({"top.lsp", Below("ov", "x.lsp"), Below("ov", Below("sub", "y.lsp"))});
    rig.Until(expected);
    EXPECT_EQ(Sorted(rig.Checked), expected) << rig.Note;
}
#endif
