// Real races and real crashes, against the real platform:
// - a process swapping a folder of the tree for a link to a folder outside,
//   and files for links, FIFOs and hard links, while scans run: nothing
//   outside ever changes and no scan hangs (VANTREL_RACE_SECONDS, `make race`);
// - scans killed with SIGKILL at random moments while they cut back and
//   rewrite large files: no file is lost or left half written, and no
//   temporary file survives the next scan (VANTREL_CRASH_ITERATIONS, `make crash`).
#include "scan/Checks.h"
#include "ChildProcess.h"
#include "base/Errors.h"
#include "scan/FileActions.h"
#include "lisp/LispMarkers.h"
#include "TempTree.h"
#include "VirusBytes.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

/// Creates `name` in the folder `dirFd` when nothing is there.
void Refill(int dirFd, const std::string& name, const std::string& bytes, mode_t mode) {
    int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0) return;
    if (write(fd, bytes.data(), bytes.size()) < 0) {
    }
    fchmod(fd, mode);
    close(fd);
}

void RemoveTempFiles(int dirFd) {
    DIR* stream = fdopendir(dup(dirFd));
    if (!stream) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(stream))
        if (IsTempFileName(entry->d_name)) names.push_back(entry->d_name);
    closedir(stream);
    for (const std::string& name : names) unlinkat(dirFd, name.c_str(), 0);
}

}  // namespace

TEST(Race, SwapsDuringScansNeverChangeAnythingOutsideTheTree) {
    if (geteuid() != 0)
        GTEST_SKIP()
            << "the swaps race a privileged scan: run as root (a user's scan cannot reach others' files)";
    const double seconds = EnvNumber("VANTREL_RACE_SECONDS", 2.5);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"v.fas", Sized(kHead3, 6269)},
        {"cut.lsp", "(setq mine 1)\r\n" + kVirusBody},
        {"all.lsp", kVirusBody},
        {"copy.lsp", "(setq mine 1)\r\n" + std::string(kCopyLine) + "\r\n"},
    };
    TempTree tree, outside;
    // Folder swaps lead to "outside/dir"; file links to "outside/links" (modes
    // a mode change would show); hard links to "outside/hard", already
    // writable by their owner: a hard link in the tree at listing time is a
    // file of the tree, whose attributes the checks may reset.
    for (const auto& [name, bytes] : files) {
        outside.Add("dir/" + name, bytes);
        outside.Add("dir/" + name + ".VIR.$$$", "an outside backup");
        outside.Add("links/" + name, bytes);
        outside.Add("hard/" + name, bytes);
        outside.SetMode("dir/" + name, 04755);
        outside.SetMode("links/" + name, 0400);
        outside.SetMode("hard/" + name, 0600);
        tree.Add("sub/" + name, bytes);
        tree.Add("files/" + name, bytes);
    }
    const TSnapshot before = Snapshot(outside.Root);

    const pid_t swapper = StartChild([&] {
        const int subFd = open(tree.Path("sub").c_str(), O_RDONLY | O_DIRECTORY);
        const int filesFd = open(tree.Path("files").c_str(), O_RDONLY | O_DIRECTORY);
        const std::string sub = tree.Path("sub"), moved = tree.Path("sub-real");
        for (unsigned round = 0;; ++round) {
            if (rename(sub.c_str(), moved.c_str()) == 0) {
                symlink(outside.Path("dir").c_str(), sub.c_str());
                sched_yield();
                unlink(sub.c_str());
                rename(moved.c_str(), sub.c_str());
            }
            for (const auto& [name, bytes] : files) {
                const std::string path = tree.Path("files/" + name), held = path + ".held";
                if (rename(path.c_str(), held.c_str()) == 0) {
                    switch (round % 3) {
                        case 0: symlink(outside.Path("links/" + name).c_str(), path.c_str()); break;
                        case 1: mkfifo(path.c_str(), 0666); break;
                        case 2: link(outside.Path("hard/" + name).c_str(), path.c_str()); break;
                    }
                    sched_yield();
                    unlink(path.c_str());
                    rename(held.c_str(), path.c_str());
                }
                // Put back what the scans removed, through the folders themselves.
                Refill(subFd, name, bytes, 0644);
                Refill(filesFd, name, bytes, 0644);
            }
        }
        return 0;
    });

    int scans = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        TChildEnd end = RunChild(
            [&] {
                TMemoryLog log;
                try {
                    ScanTree(tree.Root, log);
                } catch (const EScanError&) {
                    // A scan may end on an error when its files vanish under it; it must not hang.
                }
                return 0;
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(end.ExitedWith(0)) << "scan " << scans << ": " << end.Describe();
        ++scans;
    }
    kill(swapper, SIGKILL);
    WaitChild(swapper, std::chrono::seconds(10));
    EXPECT_GT(scans, 0);
    EXPECT_EQ(Snapshot(outside.Root), before)
        << "something outside the tree changed during " << scans << " scans";
    std::printf("note: %d scans raced the swaps in %.1f s\n", scans, seconds);
}

TEST(Crash, AScanKilledAtAnyMomentLosesNoFileAndLeavesNoTemporaryFile) {
    const int iterations = static_cast<int>(EnvNumber("VANTREL_CRASH_ITERATIONS", 3));
    // Large files of ordinary lines: one to cut back, one to rid of a copy
    // line (VANTREL_CRASH_MB each; smaller in the suite, whose build may be
    // unoptimised).
    const std::size_t megabytes = static_cast<std::size_t>(EnvNumber("VANTREL_CRASH_MB", 10));
    std::string lines;
    for (int i = 0; lines.size() < (megabytes << 20); ++i)
        lines += "(setq drawing-setting-" + std::to_string(i) + " \"some value of the user's own\")\r\n";
    const std::string infected = lines + kVirusBody;
    const std::string cut = lines;
    const std::string withCopy = lines + std::string(kCopyLine) + "\r\n" + lines;  // twice as long
    const std::string withoutCopy = lines + lines;

    TempTree tree;
    auto fresh = [&] {
        for (const std::string& name : FolderNames(tree.Root)) std::filesystem::remove(tree.Path(name));
        tree.Add("CUT.LSP", infected);
        tree.Add("COPY.LSP", withCopy);
    };
    auto scan = [&] {
        TMemoryLog log;
        ScanTree(tree.Root, log);
        return 0;
    };

    // An uninterrupted scan gives the time span to kill in, and the results.
    fresh();
    const auto start = std::chrono::steady_clock::now();
    TChildEnd whole = RunChild(scan, std::chrono::seconds(60));
    const auto span = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(whole.ExitedWith(0)) << whole.Describe();
    ASSERT_TRUE(tree.Read("CUT.LSP") == cut);
    ASSERT_TRUE(tree.Read("COPY.LSP") == withoutCopy);
    std::printf("note: an uninterrupted scan of %zu + %zu bytes takes %lld ms\n", infected.size(),
                withCopy.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()));

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
    for (int i = 0; i < iterations; ++i) {
        const long at = moment(random);
        SCOPED_TRACE("killed after " + std::to_string(at) + " us");
        fresh();
        pid_t child = StartChild(scan);
        std::this_thread::sleep_for(std::chrono::microseconds(at));
        kill(child, SIGKILL);
        WaitChild(child, std::chrono::seconds(10));

        // Each name holds its untouched file or the whole repaired one, and
        // the untouched bytes of a cut-back file are in its backup.
        const std::string atCut = tree.Read("CUT.LSP"), atCopy = tree.Read("COPY.LSP");
        EXPECT_TRUE(atCut == infected || atCut == cut) << "CUT.LSP is " << atCut.size() << " bytes";
        EXPECT_TRUE(atCopy == withCopy || atCopy == withoutCopy)
            << "COPY.LSP is " << atCopy.size() << " bytes";
        if (atCut == cut || tree.Exists("CUT.LSP.VIR.$$$")) {
            EXPECT_TRUE(tree.Read("CUT.LSP.VIR.$$$") == infected);
        }

        // The next scan comes later: whatever temporary file was left is older than it.
        const int dirFd = open(tree.Root.c_str(), O_RDONLY | O_DIRECTORY);
        for (const std::string& name : FolderNames(tree.Root)) {
            if (!IsTempFileName(name)) continue;
            const timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
            utimensat(dirFd, name.c_str(), old, 0);
        }
        TMemoryLog log;
        ScanTree(tree.Root, log);
        for (const std::string& name : FolderNames(tree.Root))
            EXPECT_FALSE(IsTempFileName(name)) << "left after the next scan: " << name;
        EXPECT_TRUE(tree.Read("CUT.LSP") == cut);
        EXPECT_TRUE(tree.Read("COPY.LSP") == withoutCopy);
        for (const std::string& name : FolderNames(tree.Root)) {
            if (name.starts_with("CUT.LSP.VIR.$$$")) {
                EXPECT_TRUE(tree.Read(name) == infected) << name;
            }
        }
        RemoveTempFiles(dirFd);
        close(dirFd);
    }
}
