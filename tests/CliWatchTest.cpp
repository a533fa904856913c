// vantrel-scan --watch run end to end: files created, written in pieces and
// moved in, folders created and moved in, a queue overflowing, a stop in a
// burst, the system's watch limit; with inotify for any user and fanotify as
// root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ScanProcess.h"
#include "TempTree.h"
#include "VirusBytes.h"

using namespace vantrel::testing;
using namespace std::chrono_literals;

namespace {

// One way of watching: fanotify is asked for by default, and only root gets it.
struct TMethod {
    // Text that StartWatch looks for in the program's "watching with <Name>" message, and the
    // label printed in skip lines and traces.
    const char* Name;
    // True makes StartWatch set VANTREL_WATCH_METHOD=inotify in the setup; false leaves the
    // program to pick its default method.
    bool PerFolder;  // VANTREL_WATCH_METHOD=inotify
};
// Every CliWatch test loops over both entries and runs its whole check once per method.
const TMethod kMethods[] = {{"inotify", true}, {"fanotify", false}};

// Counts non-overlapping matches, because each search resumes just past the previous match: "aaaa"
// with part "aa" gives 2, not 3.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Starts vantrel-scan --watch on `root` and waits until its first scan is
// done; null, with the reason in `skip`, where the method is not available.
std::unique_ptr<TScanProcess> StartWatch(const TMethod& method, const std::string& root, std::string& skip,
                                         const std::vector<std::string>& more = {},
                                         const std::string& queue = "") {
    // The directory is pushed last, so options in `more` such as --json come before it.
    std::vector<std::string> args{"--watch"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(root);
    // The setup lambda captures `method` and `queue` by reference and returns true to go on; the
    // watch-limit test below returns false where its setup cannot be done.
    auto process = std::make_unique<TScanProcess>(args, "", false, [&] {
        if (method.PerFolder) setenv("VANTREL_WATCH_METHOD", "inotify", 1);
        // An empty `queue` leaves VANTREL_WATCH_QUEUE unset; the overflow test passes "2" so that
        // a burst of 60 files overruns the queue.
        if (!queue.empty()) setenv("VANTREL_WATCH_QUEUE", queue.c_str(), 1);
        return true;
    });
    // A first scan that never ends only fails the expectation; the method check below still runs
    // on whatever standard error holds.
    EXPECT_TRUE(process->WaitForMessage("the scan is done", 30s)) << "the first scan did not end";
    // The result is ignored: this only gives the method message up to a second to arrive before
    // standard error is read.
    process->WaitForMessage("watching with", 1s);
    const std::string err = process->ErrSoFar();
    // Success is the requested method named in the message, e.g. "watching with fanotify"; an
    // inotify request always matches here, even through the fallback text.
    if (err.find(std::string("watching with ") + method.Name) != std::string::npos) return process;
    // Refused: an ordinary user falls back to inotify and is told why, and
    // the test goes on with that.
    const bool fellBack =
        err.find("watching with inotify (every folder); fanotify refused: ") != std::string::npos;
    // Only the fanotify request can reach this point, so the fallback message is the one outcome
    // expected here.
    EXPECT_TRUE(fellBack) << err;
    // A non-root user that fell back goes on under the fanotify label but with inotify; root being
    // refused means the kernel itself said no, so that method is skipped.
    if (fellBack && geteuid() != 0) return process;
    // The skip reason carries the whole standard error so the SKIPPED line shows what the kernel
    // said.
    skip = "the kernel refused " + std::string(method.Name) + ": " + err;
    return nullptr;
}

// Writes `bytes` to a new file in `pieces` writes, each after a pause.
void WriteInPieces(const std::string& path, const std::string& bytes, int pieces) {
    // O_EXCL demands a fresh path, so the watcher sees a creation followed by a series of writes
    // rather than an existing file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    // The piece size is rounded up so there are at most `pieces` writes: 4421 bytes in 10 pieces
    // gives 443 per write, nine full writes and a last one of 434.
    const std::size_t piece = bytes.size() / pieces + 1;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        ASSERT_EQ(write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
        // The pause also follows the last write, so the file sits open and only partly written for
        // about 300 ms in all.
        std::this_thread::sleep_for(30ms);
    }
    // The file is complete only once it is closed; a check made between writes would see a partial
    // file.
    close(fd);
}

}  // namespace

TEST(CliWatch, FilesAndFoldersThatArriveAreCheckedOnceAsTheScanChecksThem) {
    for (const TMethod& method : kMethods) {
        SCOPED_TRACE(method.Name);
        // `old.fas` is present before the watch starts, so it must be reported by the first scan,
        // not by the watch.
        TempTree tree{{"a/old.fas", Sized(kHead2, 4421)}};
        // These files arrive by rename, so they never show up through create-and-write events in
        // the watched tree.
        TempTree outside{{"m.fas", Sized(kHead3, 8545)}, {"dir/sub/w.shx", Sized(kHead1, 3055)}};
        std::string skip;
        std::unique_ptr<TScanProcess> watch = StartWatch(method, tree.Root, skip);
        // A missing method prints its own SKIPPED line and moves to the next method, so one
        // refused method does not skip the other.
        if (!watch) {
            std::cout << "[  SKIPPED ] " << method.Name << ": " << skip << "\n";
            continue;
        }
        WriteInPieces(tree.Path("a/pieces.fas"), Sized(kHead2, 4421), 10);
        // A source with the infection appended after the user's line is expected to be checked and
        // cleaned ("已清除"), not deleted.
        tree.Add("a/src.lsp", "(defun c:hi () 1)\n" + kInfected);
        std::filesystem::rename(outside.Path("m.fas"), tree.Path("m.fas"));
        // The file is added right after its folders are made, so the watcher has to cover a folder
        // that did not exist when the watch began.
        std::filesystem::create_directories(tree.Path("new/deeper"));
        tree.Add("new/deeper/v.fas", Sized(kHead2, 4421));
        // A whole folder tree moved in at once; the file two levels down must still be found.
        std::filesystem::rename(outside.Path("dir"), tree.Path("dir"));

        const std::vector<std::string> expected = {
            "已删除: " + tree.Path("a/old.fas"),     "已删除: " + tree.Path("a/pieces.fas"),
            "正检查: " + tree.Path("a/src.lsp"),     "已清除: " + tree.Path("a/src.lsp"),
            "已删除: " + tree.Path("m.fas"),         "已删除: " + tree.Path("new/deeper/v.fas"),
            "已删除: " + tree.Path("dir/sub/w.shx"),
        };
        // The trailing newline makes only whole lines count; each expected line gets up to 15 s.
        for (const std::string& line : expected)
            EXPECT_TRUE(watch->WaitForOutput(line + "\n", 1, 15s)) << line;
        // Time enough for a second check of anything, the repair's own files among them.
        std::this_thread::sleep_for(1500ms);
        // SIGTERM is 15, so the expected exit status is 128 + 15 = 143.
        kill(watch->Pid, SIGTERM);
        watch->Finish();
        EXPECT_EQ(watch->ExitStatus, 143) << watch->Err;
        std::vector<std::string> lines = Lines(watch->Out);
        ASSERT_FALSE(lines.empty());
        // "扫描完成" is printed last even when the watch is ended by a signal.
        EXPECT_EQ(lines.back(), "扫描完成");
        lines.pop_back();
        std::sort(lines.begin(), lines.end());
        std::vector<std::string> sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        // Both lists are sorted so order does not matter; equality also rules out a second report
        // of any path, the repair's own files included.
        EXPECT_EQ(lines, sorted) << "each arrival checked exactly once";
        EXPECT_NE(watch->Err.find("stopped by SIGTERM"), std::string::npos) << watch->Err;
        for (const char* gone : {"a/old.fas", "a/pieces.fas", "m.fas", "new/deeper/v.fas", "dir/sub/w.shx"})
            EXPECT_FALSE(tree.Exists(gone)) << gone;
        // The text "flagx" must be gone from the cleaned source, and the user's first line must
        // still open the file.
        EXPECT_EQ(tree.Read("a/src.lsp").find("flagx"), std::string::npos) << "not repaired";
        EXPECT_EQ(tree.Read("a/src.lsp").rfind("(defun c:hi () 1)\n", 0), 0u) << "the user's lines lost";
        // The backup written beside the cleaned source is kept.
        EXPECT_TRUE(tree.Exists("a/src.lsp.VIR.$$$"));
    }
}

TEST(CliWatch, AQueueThatOverflowsScansTheFolderAgainAndSaysSo) {
    for (const TMethod& method : kMethods) {
        SCOPED_TRACE(method.Name);
        TempTree tree{{"busy/", ""}};
        std::string skip;
        // --json makes every report a JSON record, and a queue of 2 with 60 arriving files forces
        // an overflow.
        std::unique_ptr<TScanProcess> watch = StartWatch(method, tree.Root, skip, {"--json"}, "2");
        if (!watch) {
            std::cout << "[  SKIPPED ] " << method.Name << ": " << skip << "\n";
            continue;
        }
        const int files = 60;
        for (int i = 0; i < files; ++i) tree.Add("busy/v" + std::to_string(i) + ".fas", Sized(kHead2, 4421));
        // Waits until 60 "deleted" actions have been printed, one per file.
        EXPECT_TRUE(watch->WaitForOutput("\"action\":\"deleted\"", files, 20s)) << watch->Out;
        // The extra second leaves room for any duplicate report from the rescan to show up before
        // the stop.
        std::this_thread::sleep_for(1s);
        kill(watch->Pid, SIGINT);
        watch->Finish();
        // SIGINT is 2, so 128 + 2 = 130.
        EXPECT_EQ(watch->ExitStatus, 130);
        EXPECT_NE(watch->Out.find("\"type\":\"notice\""), std::string::npos) << watch->Out;
        EXPECT_NE(watch->Out.find("too many changes at once"), std::string::npos) << watch->Out;
        for (int i = 0; i < files; ++i) {
            const std::string name = "busy/v" + std::to_string(i) + ".fas";
            // Each path appears exactly once, even though the overflow made the folder be scanned
            // again.
            EXPECT_EQ(Count(watch->Out, "\"path\":{\"text\":\"" + tree.Path(name) + "\"}"), 1u) << name;
            EXPECT_FALSE(tree.Exists(name)) << name;
        }
        EXPECT_NE(watch->Out.find("\"type\":\"summary\""), std::string::npos);
    }
}

TEST(CliWatch, AStopDuringABurstEndsAfterTheFileInHand) {
    for (const TMethod& method : kMethods) {
        SCOPED_TRACE(method.Name);
        TempTree tree{{"d/", ""}};
        std::string skip;
        std::unique_ptr<TScanProcess> watch = StartWatch(method, tree.Root, skip);
        if (!watch) {
            std::cout << "[  SKIPPED ] " << method.Name << ": " << skip << "\n";
            continue;
        }
        const int files = 400;
        // Files are created on a second thread so the burst is still running while the signal is
        // sent.
        std::thread burst([&] {
            for (int i = 0; i < files; ++i) tree.Add("d/v" + std::to_string(i) + ".fas", Sized(kHead2, 4421));
        });
        EXPECT_TRUE(watch->WaitForOutput("已删除: ", 1, 20s));
        // The stop is sent as soon as the first deletion appears, in the middle of the burst.
        kill(watch->Pid, SIGINT);
        // Joining before Finish means all 400 files exist before the counting below, so none is
        // missed by racing creation.
        burst.join();
        watch->Finish();
        EXPECT_EQ(watch->ExitStatus, 130);
        EXPECT_NE(watch->Err.find("stopped by SIGINT; the watch ended"), std::string::npos) << watch->Err;
        std::vector<std::string> lines = Lines(watch->Out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "扫描完成");
        lines.pop_back();
        // Every line whole, and every file reported gone; the others are still there.
        std::size_t left = 0;
        for (int i = 0; i < files; ++i) {
            const std::string name = "d/v" + std::to_string(i) + ".fas";
            const auto reported = std::count(lines.begin(), lines.end(), "已删除: " + tree.Path(name));
            // A file reported twice would break the at-most-once rule even if the total below
            // still balanced.
            EXPECT_LE(reported, 1) << name;
            // Reported and still present must never both hold, nor both fail.
            EXPECT_NE(reported == 1, tree.Exists(name)) << name;
            left += tree.Exists(name);
        }
        // Every file is either reported or left, so nothing was deleted without a line.
        EXPECT_EQ(left + lines.size(), static_cast<std::size_t>(files));
    }
}

TEST(CliWatch, TheInotifyWatchLimitIsNamedAndEndsWithTwo) {
    // A user namespace of its own gives the program a low limit without
    // touching the system's setting.
    TempTree tree{{"a/b/c/d/e/", ""}, {"v.fas", Sized(kHead2, 4421)}};
    // The uid is read before unshare, since inside the new user namespace it no longer maps to the
    // caller.
    const uid_t uid = geteuid();
    TScanProcess scan({"--watch", tree.Root}, "", false, [uid] {
        // Maps root in the new namespace to the caller's uid, which is needed before the
        // namespace's own settings can be written.
        if (unshare(CLONE_NEWUSER) != 0) return false;
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1\n";
        // With a limit of 3, watches go on the root, a and a/b; the fourth folder, a/b/c, is where
        // the program runs out.
        std::ofstream limit("/proc/sys/user/max_inotify_watches");
        limit << "3\n";
        limit.close();
        // The stream is checked after close so a failed write is caught, not just a failed open.
        if (!limit) return false;
        setenv("VANTREL_WATCH_METHOD", "inotify", 1);
        return true;
    });
    scan.Finish();
    // Exit status 126 is taken to mean the setup above returned false.
    if (scan.ExitStatus == 126) GTEST_SKIP() << "no user namespace of its own with its own limit here";
    EXPECT_EQ(scan.ExitStatus, 2);
    EXPECT_NE(scan.Err.find("fs.inotify.max_user_watches"), std::string::npos) << scan.Err;
    // The message names the folder that could not be watched, a/b/c as worked out above.
    EXPECT_NE(scan.Err.find(tree.Path("a/b/c") + ": "), std::string::npos) << scan.Err;
    // Nothing is scanned under a watch that cannot be kept.
    EXPECT_TRUE(tree.Exists("v.fas"));
    // Not even "扫描完成" is printed, since the run ends before any scan.
    EXPECT_EQ(scan.Out, "");
}
