// A user who saves a source while the scan repairs it keeps what was saved:
// - saves of every kind (an editor's, which moves the old file aside; a new
//   file renamed over the name; a rewrite in place, also one that keeps the
//   size and puts the old modification time back) made at each step of the
//   repair, through the fault platform's hook;
// - a program that opens the file for writing while the repair is made,
//   held off by the lease the scan takes;
// - saves by another process at random moments of scans of a large source
//   (VANTREL_SAVE_RACE_ITERATIONS).
// Another program's lock on a source is not waited out: the file is
// reported in use and the scan goes on.
#include "scan/Checks.h"
#include "ChildProcess.h"
#include "FaultyPlatform.h"
#include "scan/FileActions.h"
#include "lisp/LispMarkers.h"
#include "TempTree.h"
#include "VirusBytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

enum class TSave { Editor, RenameOver, InPlace, InPlaceSameSizeOldTime };

const char* SaveName(TSave save) {
    switch (save) {
        case TSave::Editor: return "an editor's save (old file moved to NAME~)";
        case TSave::RenameOver: return "a new file renamed over the name";
        case TSave::InPlace: return "a rewrite in place";
        case TSave::InPlaceSameSizeOldTime: return "a rewrite in place of the same size, old time put back";
    }
    return "?";
}

void WriteFile(const std::string& path, const std::string& bytes, int flags) {
    const int fd = open(path.c_str(), O_WRONLY | flags, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

/// Saves `bytes` at `path` the way `save` does. `bytes` has the size of the
/// file for InPlaceSameSizeOldTime.
void Save(TSave save, const std::string& path, const std::string& bytes) {
    switch (save) {
        case TSave::Editor:
            ASSERT_EQ(rename(path.c_str(), (path + "~").c_str()), 0);
            WriteFile(path, bytes, O_CREAT | O_EXCL);
            break;
        case TSave::RenameOver:
            WriteFile(path + ".new", bytes, O_CREAT | O_EXCL);
            ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
            break;
        case TSave::InPlace:
            // A repaired file is read-only: the editor makes it writable first.
            chmod(path.c_str(), 0644);
            WriteFile(path, bytes, O_TRUNC);
            break;
        case TSave::InPlaceSameSizeOldTime: {
            struct stat before;
            ASSERT_EQ(stat(path.c_str(), &before), 0);
            ASSERT_EQ(static_cast<std::size_t>(before.st_size), bytes.size());
            WriteFile(path, bytes, 0);
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            break;
        }
    }
}

/// What the user saves: their own lines, no virus; of `size` bytes when given.
std::string Saved(std::size_t size = 0) {
    std::string bytes = "(defun c:saved () (princ \"the user's new work\"))\r\n";
    if (size == 0) return bytes;
    bytes.resize(size, ';');
    return bytes;
}

bool HasTempFile(const std::string& dir) {
    for (const std::string& name : FolderNames(dir))
        if (IsTempFileName(name)) return true;
    return false;
}

int CountOf(const TMemoryLog& log, TScanAction action) {
    int count = 0;
    for (const TScanEvent& event : log.Events) count += event.Action == action;
    return count;
}

/// Whether this file system grants this process a read lease.
bool LeasesGranted(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool granted = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    close(fd);
    return granted;
}

}  // namespace

TEST(SaveDuringRepair, ASaveAtAnyStepIsKeptAndReported) {
    struct TSubject {
        const char* name;
        std::string bytes;
        std::vector<TOp> moments;  // where the save is made: before these steps
    };
    const TSubject subjects[] = {
        {"cut.lsp",
         "(setq mine 1)\r\n" + kVirusBody,
         {TOp::Read, TOp::CreateTempFile, TOp::LinkNoReplace, TOp::KeepAs}},
        {"copy.lsp",
         "(setq mine 1)\r\n" + std::string(kCopyLine) + "\r\n(setq mine 2)\r\n",
         {TOp::Read, TOp::CreateTempFile, TOp::KeepAs}},
        {"all.lsp", kVirusBody, {TOp::Read, TOp::RenameNoReplace}},
    };
    for (const TSubject& subject : subjects) {
        for (TSave save : {TSave::Editor, TSave::RenameOver, TSave::InPlace, TSave::InPlaceSameSizeOldTime}) {
            for (TOp moment : subject.moments) {
                // A rewrite that keeps size and time between the last look
                // and the step that gives the file its backup name is seen
                // only by the lease (the next test).
                if (save == TSave::InPlaceSameSizeOldTime &&
                    (moment == TOp::LinkNoReplace || moment == TOp::RenameNoReplace))
                    continue;
                SCOPED_TRACE(std::string(subject.name) + ": " + SaveName(save) + " before " + OpName(moment));
                TempTree tree;
                tree.Add(subject.name, subject.bytes);
                const std::string path = tree.Path(subject.name);
                const std::string saved =
                    Saved(save == TSave::InPlaceSameSizeOldTime ? subject.bytes.size() : 0);
                TFaultyPlatform fs;
                // The save is made from the scan's own thread, which a lease
                // would hold up: the checks of the version and the name are
                // what is tested here.
                fs.Fail(TOp::HoldOffWriters, path);
                bool saveMade = false;
                int reads = 0;
                fs.Before = [&](TOp op, const std::string& at) {
                    const bool here = op == TOp::CreateTempFile  ? at == tree.Root
                                      : op == TOp::LinkNoReplace ? at == path + kBackupSuffix
                                                                 : at == path;
                    if (saveMade || op != moment || !here) return;
                    // A read after the first: the file's bytes were read.
                    if (op == TOp::Read && ++reads < 2) return;
                    saveMade = true;
                    Save(save, path, saved);
                };
                TMemoryLog log;
                ScanTree(tree.Root, log, fs);
                ASSERT_TRUE(saveMade) << "the moment never came";

                EXPECT_EQ(tree.Read(subject.name), saved) << "the save is at the name";
                if (save == TSave::Editor) {
                    EXPECT_EQ(tree.Read(subject.name + std::string("~")), subject.bytes);
                }
                EXPECT_FALSE(tree.Exists(subject.name + std::string(kBackupSuffix)));
                EXPECT_FALSE(HasTempFile(tree.Root));
                EXPECT_EQ(CountOf(log, TScanAction::ChangedDuringRepair), 1);
                EXPECT_EQ(CountOf(log, TScanAction::Cleaned), 0);
                EXPECT_EQ(CountOf(log, TScanAction::Deleted), 0);
            }
        }
    }
}

TEST(SaveDuringRepair, AProgramThatOpensTheSourceForWritingIsSeenThroughTheLease) {
    TempTree tree;
    const std::string infected = "(setq mine 1)\r\n" + kVirusBody;
    tree.Add("cut.lsp", infected);
    const std::string path = tree.Path("cut.lsp");
    if (!LeasesGranted(path)) GTEST_SKIP() << "this file system grants no lease to this process";

    // After the last look at the file, a program opens it to write: it waits
    // on the lease, so the repair cannot see a change in the file yet; only
    // the lease tells. Once the scan lets the file go, the program writes.
    TFaultyPlatform fs;
    pid_t writer = -1;
    fs.Before = [&](TOp op, const std::string& at) {
        if (op != TOp::KeepAs || at != path || writer >= 0) return;
        writer = StartChild([&] {
            // The scan's descriptors came with the fork: held here, the
            // lease would wait for this very process.
            close_range(3, ~0u, 0);
            const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0) return 1;
            const std::string saved = Saved();
            const bool ok = write(fd, saved.data(), saved.size()) == static_cast<ssize_t>(saved.size());
            close(fd);
            return ok ? 0 : 2;
        });
        // Until the writer waits on the lease.
        for (int i = 0; i < 500; ++i) {
            std::ifstream locks("/proc/locks");
            std::stringstream text;
            text << locks.rdbuf();
            if (text.str().find("BREAK") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the writer never waited on the lease";
    };
    TMemoryLog log;
    ScanTree(tree.Root, log, fs);
    ASSERT_GE(writer, 0) << "the moment never came";
    EXPECT_TRUE(WaitChild(writer, std::chrono::seconds(30)).ExitedWith(0));

    EXPECT_EQ(tree.Read("cut.lsp"), Saved()) << "the write went to the file at the name";
    EXPECT_FALSE(tree.Exists("cut.lsp.VIR.$$$"));
    EXPECT_FALSE(HasTempFile(tree.Root));
    EXPECT_EQ(CountOf(log, TScanAction::ChangedDuringRepair), 1);
    EXPECT_EQ(CountOf(log, TScanAction::Cleaned), 0);
}

TEST(SaveDuringRepair, SavesByAnotherProcessDuringScansAreNeverLost) {
    // Whatever the moment, the save is the last word at the name: made
    // before the scan, the scan finds the saved file clean; made during the
    // repair, the repair is dropped; made after it, it replaces the repair.
    const int iterations = static_cast<int>(EnvNumber("VANTREL_SAVE_RACE_ITERATIONS", 12));
    std::string lines;
    for (int i = 0; lines.size() < (4u << 20); ++i)
        lines += "(setq drawing-setting-" + std::to_string(i) + " \"some value of the user's own\")\r\n";
    const std::string infected = lines + kVirusBody;
    TempTree tree;
    const std::string path = tree.Path("ACAD.LSP");
    auto fresh = [&] {
        for (const std::string& name : FolderNames(tree.Root)) std::filesystem::remove(tree.Path(name));
        tree.Add("ACAD.LSP", infected);
    };

    fresh();
    const auto start = std::chrono::steady_clock::now();
    {
        TMemoryLog log;
        ScanTree(tree.Root, log);
        ASSERT_EQ(CountOf(log, TScanAction::Cleaned), 1);
    }
    const auto span = std::chrono::steady_clock::now() - start;

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(span).count() * 5 / 4);
    const TSave saves[] = {TSave::Editor, TSave::RenameOver, TSave::InPlace};
    int lost = 0, dropped = 0, repaired = 0;
    for (int i = 0; i < iterations; ++i) {
        const TSave save = saves[i % 3];
        const long at = moment(random);
        SCOPED_TRACE(std::string(SaveName(save)) + " after " + std::to_string(at) + " us");
        fresh();
        const std::string saved = Saved() + "; save " + std::to_string(i) + "\r\n";
        const pid_t saver = StartChild([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(at));
            Save(save, path, saved);
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        TMemoryLog log;
        ScanTree(tree.Root, log);
        ASSERT_TRUE(WaitChild(saver, std::chrono::seconds(60)).ExitedWith(0));
        dropped += CountOf(log, TScanAction::ChangedDuringRepair);
        repaired += CountOf(log, TScanAction::Cleaned);
        if (tree.Read("ACAD.LSP") != saved) ++lost;
    }
    EXPECT_EQ(lost, 0) << "saves lost in " << iterations << " scans";
    std::printf(
        "note: %d saves raced %d scans of %zu bytes (%lld us each): %d lost; %d repaired before the save, "
        "%d repairs dropped for a save\n",
        iterations, iterations, infected.size(),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(span).count()), lost,
        repaired, dropped);
}

TEST(InUse, ASourceLockedByAnotherProgramIsReportedAndTheScanGoesOn) {
    TempTree tree;
    const std::string infected = "(setq mine 1)\r\n" + kVirusBody;
    tree.Add("a-locked.lsp", infected);
    tree.Add("b-cut.lsp", infected);
    const std::string path = tree.Path("a-locked.lsp");
    TMemoryLog log;
    {
        TLockHolder holder(path);
        ASSERT_TRUE(holder.Holding);
        EXPECT_NO_THROW(ScanTree(tree.Root, log));
    }

    std::vector<std::string> lines = log.Lines;
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              Sorted({std::string(kLogInUse) + path, std::string(kLogChecking) + tree.Path("b-cut.lsp"),
                      std::string(kLogCleaned) + tree.Path("b-cut.lsp")}));
    EXPECT_EQ(tree.Read("a-locked.lsp"), infected) << "not checked, so not changed";
    EXPECT_EQ(tree.Read("b-cut.lsp"), "(setq mine 1)\r\n");
}
