// Every action stays inside the tree: entries swapped at exact moments of a
// scan (through the fault platform's hook) for a new file, a link to a file
// outside, a FIFO or a hard link to a file outside, and folders swapped for
// links to a folder outside. Nothing outside the tree may change, nothing may
// hang, and what the walk did not see is left alone.
#include "scan/Checks.h"
#include "FaultyPlatform.h"
#include "scan/FileActions.h"
#include "lisp/LispMarkers.h"
#include "TempTree.h"
#include "VirusBytes.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

/// A file the checks act on, and the operation that is its action.
struct TSubject {
    const char* Name;
    std::string Bytes;
    TOp Action;
    std::string Repaired;  // what a repair of the original leaves at its name ("" for none)
};

const std::vector<TSubject>& Subjects() {
    static const std::vector<TSubject> subjects = {
        {"virus.fas", Sized(kHead2, 4421), TOp::RemoveFile, ""},
        {"ACAD.VLX", Container(5000), TOp::RemoveFile, ""},
        {"all.lsp", kVirusBody, TOp::RenameNoReplace, ""},
        {"cut.lsp", "(setq mine 1)\r\n" + kVirusBody, TOp::LinkNoReplace, "(setq mine 1)\r\n"},
        {"copy.lsp", "(setq mine 1)\r\n" + kVirusCopyLine + "\r\n(setq mine 2)\r\n", TOp::KeepAs,
         "(setq mine 1)\r\n(setq mine 2)\r\n"},
    };
    return subjects;
}

enum class TSwap { NewFile, LinkOutside, Fifo, HardLinkOutside };

const char* SwapName(TSwap swap) {
    switch (swap) {
        case TSwap::NewFile: return "a new file";
        case TSwap::LinkOutside: return "a link to a file outside";
        case TSwap::Fifo: return "a FIFO";
        case TSwap::HardLinkOutside: return "a hard link to a file outside";
    }
    return "?";
}

/// Replaces `path` by what `swap` names; the outside file is `outsidePath`.
/// The original moves aside to PATH.held (an extension no check takes), so
/// that its inode number cannot be reused by the new entry.
void Swap(TSwap swap, const std::string& path, const std::string& outsidePath, const std::string& bytes) {
    if (rename(path.c_str(), (path + ".held").c_str()) != 0) ADD_FAILURE() << "cannot move " << path;
    switch (swap) {
        case TSwap::NewFile: {
            // The same bytes, so that only its identity differs.
            FILE* f = std::fopen(path.c_str(), "wbx");
            ASSERT_TRUE(f);
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
            break;
        }
        case TSwap::LinkOutside: ASSERT_EQ(symlink(outsidePath.c_str(), path.c_str()), 0); break;
        case TSwap::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); break;
        case TSwap::HardLinkOutside: ASSERT_EQ(link(outsidePath.c_str(), path.c_str()), 0); break;
    }
}

/// A folder outside the tree holding a read-only copy of every subject, under the same names.
void FillOutside(TempTree& outside) {
    for (const TSubject& s : Subjects()) {
        outside.Add(s.Name, s.Bytes);
        outside.SetMode(s.Name, 0400);
    }
    outside.Add("cut.lsp.VIR.$$$", "an outside backup");
}

bool HasTempFile(const std::string& dir) {
    for (const std::string& name : FolderNames(dir))
        if (IsTempFileName(name)) return true;
    return false;
}

}  // namespace

TEST(InsideTree, AFileSwappedAtAnyMomentNeverLetsAnActionOutside) {
    // Before the file is checked to be the one the walk saw, the swapped-in
    // entry is left as it is and nothing is reported as done; later, the
    // open original is what is acted on. Either way nothing outside changes.
    for (const TSubject& subject : Subjects()) {
        std::vector<TOp> moments = {TOp::OpenFile, TOp::SetAttributes, TOp::Read, subject.Action};
        if (std::string(subject.Name).ends_with(".lsp")) moments.insert(moments.begin() + 2, TOp::Lock);
        for (TSwap swap : {TSwap::NewFile, TSwap::LinkOutside, TSwap::Fifo, TSwap::HardLinkOutside}) {
            for (TOp moment : moments) {
                SCOPED_TRACE(std::string(subject.Name) + " swapped for " + SwapName(swap) + " before " +
                             OpName(moment));
                TempTree tree, outside;
                FillOutside(outside);
                const TSnapshot before = Snapshot(outside.Root);
                tree.Add(subject.Name, subject.Bytes);
                const std::string path = tree.Path(subject.Name);
                TFaultyPlatform fs;
                bool swapped = false;
                fs.Before = [&](TOp op, const std::string& at) {
                    if (swapped || op != moment ||
                        at != (op == TOp::LinkNoReplace ? path + kBackupSuffix : path))
                        return;
                    swapped = true;
                    Swap(swap, path, outside.Path(subject.Name), subject.Bytes);
                };
                TMemoryLog log;
                ScanTree(tree.Root, log, fs);
                ASSERT_TRUE(swapped) << "the moment never came";

                EXPECT_EQ(Snapshot(outside.Root), before) << "something outside the tree changed";
                EXPECT_FALSE(HasTempFile(tree.Root));
                // A source is checked once more under its lock before it is
                // read, and again as its repair is put in place: a swap before
                // the first check goes unreported, one after it is reported as
                // a change during the repair. Either way the swapped-in entry
                // stays where it is.
                const bool lisp = std::string(subject.Name).ends_with(".lsp");
                const bool beforeCheck =
                    moment == TOp::OpenFile || moment == TOp::Lock || (!lisp && moment != subject.Action);
                if (beforeCheck || lisp) {
                    bool changed = false;
                    for (const TScanEvent& event : log.Events) {
                        changed |= event.Action == TScanAction::ChangedDuringRepair;
                        EXPECT_TRUE(event.Action == TScanAction::Checking ||
                                    event.Action == TScanAction::DeleteFailed ||
                                    event.Action == TScanAction::ChangedDuringRepair)
                            << LogLine(event);
                    }
                    EXPECT_EQ(changed, !beforeCheck);
                    EXPECT_EQ(tree.Read(subject.Name + std::string(".held")), subject.Bytes)
                        << "the original is untouched";
                    struct stat st;
                    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "the swapped-in entry is left where it is";
                    const bool expectedKind = swap == TSwap::LinkOutside ? S_ISLNK(st.st_mode)
                                              : swap == TSwap::Fifo      ? S_ISFIFO(st.st_mode)
                                                                         : S_ISREG(st.st_mode);
                    EXPECT_TRUE(expectedKind);
                    if (swap == TSwap::NewFile) {
                        EXPECT_EQ(tree.Read(subject.Name), subject.Bytes);
                    }
                    EXPECT_FALSE(tree.Exists(std::string(subject.Name) + kBackupSuffix));
                }
            }
        }
    }
}

TEST(InsideTree, AModeChangeThatFailsChangesNothing) {
    // EOPNOTSUPP is what the C library gives for a link; any other failure
    // alike: nothing falls back to a call that follows links.
    for (int code : {10000 + EOPNOTSUPP, 5, 30}) {
        SCOPED_TRACE(code);
        TempTree tree, outside;
        FillOutside(outside);
        const TSnapshot before = Snapshot(outside.Root);
        for (const TSubject& s : Subjects()) {
            tree.Add(s.Name, s.Bytes);
            tree.SetMode(s.Name, 0444);
        }
        TFaultyPlatform fs;
        for (const TSubject& s : Subjects()) fs.Fail(TOp::SetAttributes, tree.Path(s.Name), code);
        // The entries become links to the outside files as their modes are changed.
        fs.Before = [&](TOp op, const std::string& at) {
            if (op != TOp::SetAttributes) return;
            const std::string name = at.substr(at.rfind('/') + 1);
            if (rename(at.c_str(), (at + ".held").c_str()) == 0)
                symlink(outside.Path(name).c_str(), at.c_str());
        };
        TMemoryLog log;
        ScanTree(tree.Root, log, fs);
        EXPECT_EQ(Snapshot(outside.Root), before);
        for (const TSubject& s : Subjects()) {
            struct stat st;
            ASSERT_EQ(lstat(tree.Path(s.Name).c_str(), &st), 0);
            // A source's mode is changed after its identity check under the
            // lock: its repair is made, but the check before it is put in
            // place finds the link and leaves it.
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << s.Name << ": the link is left where it is";
        }
        for (const TScanEvent& event : log.Events) {
            EXPECT_NE(event.Action, TScanAction::Deleted) << LogLine(event);
            EXPECT_NE(event.Action, TScanAction::Cleaned) << LogLine(event);
        }
    }
}

TEST(InsideTree, AFolderSwappedForALinkNeverLeadsOutside) {
    struct Case {
        const char* what;
        TOp moment;
        const char* at;  // relative to the tree
        bool entered;    // the walk was in the folder: it goes on in the real one, wherever it is now
    };
    const Case cases[] = {
        {"between listing the parent and entering", TOp::OpenFolder, "sub", false},
        {"between two files", TOp::OpenFile, "sub/b-virus.fas", true},
        {"between reading a source and its backup", TOp::LinkNoReplace, "sub/c-cut.lsp.VIR.$$$", true},
        {"between reading a source and moving it", TOp::RenameNoReplace, "sub/d-all.lsp", true},
        {"before the cut-back file is put in place", TOp::KeepAs, "sub/c-cut.lsp", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree, outside;
        const std::vector<std::pair<std::string, std::string>> files = {
            {"a-virus.fas", Sized(kHead2, 4421)},
            {"b-virus.fas", Sized(kHead2, 4421)},
            {"c-cut.lsp", "(setq mine 1)\r\n" + kVirusBody},
            {"d-all.lsp", kVirusBody},
        };
        for (const auto& [name, bytes] : files) {
            tree.Add("sub/" + name, bytes);
            outside.Add(name, bytes);
            outside.SetMode(name, 0600);
        }
        outside.Add("c-cut.lsp.VIR.$$$", "an outside backup");
        const TSnapshot before = Snapshot(outside.Root);
        TFaultyPlatform fs;
        fs.ReorderListing = [](std::vector<TDirEntry>& entries) {
            std::sort(entries.begin(), entries.end(),
                      [](const TDirEntry& a, const TDirEntry& b) { return a.Name < b.Name; });
        };
        bool swapped = false;
        fs.Before = [&](TOp op, const std::string& at) {
            if (swapped || op != c.moment || at != tree.Path(c.at)) return;
            swapped = true;
            ASSERT_EQ(rename(tree.Path("sub").c_str(), tree.Path("real").c_str()), 0);
            ASSERT_EQ(symlink(outside.Root.c_str(), tree.Path("sub").c_str()), 0);
        };
        TMemoryLog log;
        std::vector<std::string> walkErrors;
        ScanTree(tree.Root, log, fs,
                 [&](const std::string& path, const std::string&) { walkErrors.push_back(path); });
        ASSERT_TRUE(swapped);
        EXPECT_EQ(Snapshot(outside.Root), before) << "something outside the tree changed";
        EXPECT_TRUE(walkErrors.empty()) << "a link in a folder's place is no error";
        if (!c.entered) {
            EXPECT_TRUE(log.Events.empty());
            EXPECT_EQ(FolderNames(tree.Path("real")).size(), files.size())
                << "the moved folder is not visited";
        } else {
            // Every action went to the folder the walk held, now named "real".
            EXPECT_FALSE(tree.Exists("real/a-virus.fas"));
            EXPECT_FALSE(tree.Exists("real/b-virus.fas"));
            EXPECT_EQ(tree.Read("real/c-cut.lsp.VIR.$$$"), files[2].second);
            EXPECT_EQ(tree.Read("real/c-cut.lsp"), "(setq mine 1)\r\n");
            EXPECT_EQ(tree.Read("real/d-all.lsp.VIR.$$$"), files[3].second);
            EXPECT_FALSE(HasTempFile(tree.Path("real")));
            // The log names the files by the path the walk knew.
            EXPECT_TRUE(std::find(log.Lines.begin(), log.Lines.end(),
                                  std::string(kLogCleaned) + tree.Path("sub/c-cut.lsp")) != log.Lines.end());
        }
    }
}

TEST(InsideTree, ASourceRemovedOrReplacedDuringItsRepairIsLeftAloneAndTheScanGoesOn) {
    // Whoever may write the folder may remove the file while it is cut back:
    // the open original then has no name to link the backup from.
    struct Case {
        const char* what;
        bool replaceByLink;
    };
    for (const Case& c : {Case{"removed", false}, Case{"removed and replaced by a link outside", true}}) {
        SCOPED_TRACE(c.what);
        TempTree tree, outside;
        FillOutside(outside);
        const TSnapshot before = Snapshot(outside.Root);
        const std::string infected = "(setq mine 1)\r\n" + kVirusBody;
        tree.Add("cut.lsp", infected);
        tree.Add("z-virus.fas", Sized(kHead2, 4421));
        TFaultyPlatform fs;
        fs.ReorderListing = [](std::vector<TDirEntry>& entries) {
            std::sort(entries.begin(), entries.end(),
                      [](const TDirEntry& a, const TDirEntry& b) { return a.Name < b.Name; });
        };
        fs.Before = [&](TOp op, const std::string&) {
            if (op != TOp::CreateTempFile) return;
            ASSERT_EQ(unlink(tree.Path("cut.lsp").c_str()), 0);
            if (c.replaceByLink) {
                ASSERT_EQ(symlink(outside.Path("cut.lsp").c_str(), tree.Path("cut.lsp").c_str()), 0);
            }
        };
        TMemoryLog log;
        EXPECT_NO_THROW(ScanTree(tree.Root, log, fs));
        EXPECT_EQ(Snapshot(outside.Root), before);
        EXPECT_FALSE(HasTempFile(tree.Root));
        EXPECT_FALSE(tree.Exists("cut.lsp.VIR.$$$"));
        EXPECT_EQ(tree.Exists("cut.lsp"), c.replaceByLink);
        EXPECT_EQ(log.Lines,
                  (std::vector<std::string>{std::string(kLogChecking) + tree.Path("cut.lsp"),
                                            std::string(kLogChangedDuringRepair) + tree.Path("cut.lsp"),
                                            std::string(kLogDeleted) + tree.Path("z-virus.fas")}))
            << "the file is left alone, said so, and the scan goes on";
    }
}
