// The walk with read-ahead threads against the walk without: the same files,
// errors and records in the same order, whatever the tree's shape and
// whatever happens to folders while they are read ahead; nothing left open or
// running after it returns, however it ends; never more folders open than the
// limit.
#include "walk/TreeWalk.h"
#include "FaultyPlatform.h"
#include "TempTree.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

namespace vantrel::testing {
namespace {

#ifdef _WIN32
/// The handles this process holds open.
std::size_t OpenDescriptors() {
    DWORD count = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &count)) throw std::runtime_error("no handle count");
    return count;
}
/// The threads of this process.
std::size_t RunningThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) throw std::runtime_error("no thread snapshot");
    std::size_t count = 0;
    THREADENTRY32 thread{};
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread))
        if (thread.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}
bool RunningUnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#else
std::size_t CountEntries(const char* dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
    return count;
}
std::size_t OpenDescriptors() {
    return CountEntries("/proc/self/fd");
}
std::size_t RunningThreads() {
    return CountEntries("/proc/self/task");
}
bool RunningUnderWine() {
    return false;
}
#endif

/// Everything a walk tells, in order: each file with its record and whether
/// it came with a status, and each error.
std::vector<std::string> Walk(const std::string& dir, TPlatform& fs, std::size_t threads,
                              const std::function<void(const TFileInfo&)>& onFile = {},
                              std::chrono::nanoseconds slowRead = {},
                              const std::atomic<bool>* stop = nullptr) {
    std::vector<std::string> events;
    TWalkOptions options;
    options.Stop = stop;
    options.ReadAhead.Threads = threads;
    // Every file's head is read ahead: the most work the threads can get.
    options.ReadAhead.HeadBytes = [](const std::string&, const TEntryStatus& status) { return status.Size; };
    // Every thread at work from the start, however fast the reads.
    options.ReadAhead.SlowRead = slowRead;
    options.OnWalkError = [&](const std::string& path, const std::string& reason) {
        events.push_back("error " + path + ": " + reason);
    };
    ScanDirectory(
        dir,
        [&](const TFileInfo& info, const TFoundFile& found) {
            events.push_back("file " + info.Dir + kPathSeparator + info.Name + " size " +
                             std::to_string(info.Size) + " owner " + info.OwnerName +
                             (found.Status ? "" : " (no status)"));
            if (onFile) onFile(info);
        },
        fs, options);
    return events;
}

/// A seeded tree: `folders` folders below the root, each holding up to
/// `files` files of varied sizes, parents drawn so that the tree is about
/// `depth` levels deep; the first `chain` folders form one chain.
void Grow(TempTree& tree, unsigned seed, int folders, int files, int depth, int chain = 0) {
    std::mt19937 random(seed);
    std::vector<std::pair<std::string, int>> made = {{"", 0}};
    for (int i = 0; i < folders; ++i) {
        const auto& parent = i < chain ? made.back() : made[random() % made.size()];
        if (parent.second >= depth && i >= chain) {
            --i;
            continue;
        }
        const std::string path = parent.first + "d" + std::to_string(i) + "/";
        tree.Add(path);
        made.push_back({path, parent.second + 1});
    }
    for (const auto& [path, level] : made) {
        const int count = static_cast<int>(random() % (files + 1));
        for (int f = 0; f < count; ++f)
            tree.Add(path + "f" + std::to_string(f) + (f % 3 == 0 ? ".lsp" : ".dwg"),
                     std::string(random() % 300, 'x'));
    }
}

struct TShape {
    const char* Name;
    int Folders, Files, Depth, Chain;
    std::size_t FolderLimit;  // 0: the platform's own
    bool KindsUnknown;        // the listing tells no kinds: the status decides
};

// Wide and flat, deep and narrow, bushy; within the real limit and far over
// a small one; with kinds from the listing and without.
const TShape kShapes[] = {
    {"flat", 3, 400, 1, 0, 0, false},
    {"bushy", 300, 6, 6, 0, 0, false},
    {"bushy, small limit", 300, 6, 6, 0, 6, false},
    {"deep chain", 120, 2, 200, 120, 0, false},
    {"kinds unknown", 200, 5, 5, 0, 0, true},
    {"kinds unknown, small limit", 200, 5, 8, 40, 5, true},
    {"empty folders", 150, 0, 4, 0, 0, false},
};

// A chain far deeper than the limit: the walk closes the folders above it and
// reopens each from its child on the way back, by its path, long by then.
const TShape kDeepShapes[] = {
    {"deep chain over the limit", 120, 2, 200, 120, 8, false},
};

// Wine names a folder by its path only up to MAX_PATH characters (its
// GetFinalPathNameByHandleW fails with ERROR_MORE_DATA beyond), which
// reopening a folder from its child needs; Windows itself has no such limit.
constexpr char kWineLongPaths[] =
    "Wine cannot reopen a folder whose path is longer than MAX_PATH from its child";

void ExpectSequentialWalks(const TShape* begin, const TShape* end) {
    for (const TShape* it = begin; it != end; ++it) {
        const TShape& shape = *it;
        SCOPED_TRACE(shape.Name);
        TempTree tree;
        Grow(tree, 7, shape.Folders, shape.Files, shape.Depth, shape.Chain);
        // Files, folders and an unreadable file at fixed places, for errors in the order.
        tree.Add("d1/vanishing.lsp", "x");
        TFaultyPlatform fs;
        fs.FolderLimit = shape.FolderLimit;
        if (shape.KindsUnknown)
            fs.ReorderListing = [](std::vector<TDirEntry>& entries) {
                for (TDirEntry& entry : entries) entry.Kind = TEntryKind::Unknown;
            };
        fs.Fail(TOp::Status, tree.Path("d1/vanishing.lsp"), 5);
        fs.Fail(TOp::List, tree.Path("d2"), 5);
        fs.Fail(TOp::OpenFolder, tree.Path("d" + std::to_string(shape.Folders - 1)), 13);

        const std::vector<std::string> sequential = Walk(tree.Root, fs, 1);
        ASSERT_FALSE(sequential.empty());
        for (std::size_t threads : {2u, 3u, 8u}) {
            fs.MostOpenFolders = 0;
            EXPECT_EQ(Walk(tree.Root, fs, threads), sequential) << threads << " threads";
            EXPECT_EQ(fs.OpenFolders, 0) << "every folder closed";
            if (shape.FolderLimit != 0) {
                EXPECT_LE(fs.MostOpenFolders, static_cast<int>(shape.FolderLimit) + 1)
                    << "the walk's folders and those read ahead stay within the limit (plus the one being "
                       "opened)";
            }
        }
    }
}

TEST(ReadAhead, DeliversTheSequentialWalkOnTreesOfEveryShape) {
    ExpectSequentialWalks(std::begin(kShapes), std::end(kShapes));
}

TEST(ReadAhead, DeliversTheSequentialWalkOnAChainDeeperThanTheLimit) {
    if (RunningUnderWine()) GTEST_SKIP() << kWineLongPaths;
    ExpectSequentialWalks(std::begin(kDeepShapes), std::end(kDeepShapes));
}

TEST(ReadAhead, ReadsFoldersAheadThroughTheirParentsAndFileHeadsIntoTheCache) {
    TempTree tree;
    Grow(tree, 3, 60, 4, 4);
    TFaultyPlatform fs;
    auto prefetched = [&] {
        std::lock_guard<std::recursive_mutex> lock(fs.Mutex_);
        return fs.Prefetched.size();
    };
    bool first = true;
    Walk(tree.Root, fs, 4, [&](const TFileInfo&) {
        // The walk waits in its first callback until the threads have read
        // heads ahead of it (they need not hurry for the test to pass).
        for (int i = 0; first && i < 10000 && prefetched() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        first = false;
    });
    // Opened relative to the parent folder (never by path): the only
    // OpenFolder from the platform itself is the starting folder's.
    EXPECT_EQ(std::count(fs.Calls.begin(), fs.Calls.end(), "OpenFolder " + tree.Root), 1);
    EXPECT_FALSE(fs.Prefetched.empty()) << "file heads are read ahead";
    for (const std::string& path : fs.Prefetched)
        EXPECT_EQ(path.rfind(tree.Root + kPathSeparator, 0), 0u) << path;
}

TEST(ReadAhead, TheThreadsReadAheadOnlyWhenReadsAreSlow) {
    // A cache that holds the tree answers every read at once: the threads
    // stay asleep and the walk reads alone. A slow disk wakes them. Either
    // way the walk tells the same as without threads.
    TempTree tree;
    Grow(tree, 13, 40, 4, 3);
    struct TCase {
        const char* Name;
        std::chrono::nanoseconds SlowRead;  // what counts as slow
        std::chrono::microseconds Delay;    // what each open, listing and status read takes extra
        bool ThreadsRead;
    };
    using namespace std::chrono_literals;
    for (const TCase& c :
         {TCase{"nothing is slow", 1h, 0us, false}, TCase{"every read is slow", 500us, 1000us, true}}) {
        SCOPED_TRACE(c.Name);
        TFaultyPlatform plain;
        const std::vector<std::string> sequential = Walk(tree.Root, plain, 1);
        TFaultyPlatform fs;
        const std::thread::id walker = std::this_thread::get_id();
        std::vector<std::string> byThreads;  // under fs.Mutex_, which Before runs in
        fs.Before = [&](TOp op, const std::string& path) {
            if (op != TOp::OpenFolder && op != TOp::List && op != TOp::Status && op != TOp::Prefetch) return;
            if (std::this_thread::get_id() != walker)
                byThreads.push_back(std::string(OpName(op)) + " " + path);
            if (op != TOp::Prefetch) std::this_thread::sleep_for(c.Delay);
        };
        EXPECT_EQ(Walk(tree.Root, fs, 8, {}, c.SlowRead), sequential);
        EXPECT_EQ(fs.OpenFolders, 0);
        if (c.ThreadsRead) {
            EXPECT_FALSE(byThreads.empty()) << "the threads read ahead";
        } else {
            EXPECT_EQ(byThreads, std::vector<std::string>()) << "the walk read alone";
            EXPECT_TRUE(fs.Prefetched.empty());
        }
    }
}

TEST(ReadAhead, TheThreadsGoBackToSleepWhenReadsTurnFast) {
    // A slow folder first, then many fast ones: the threads woken by the
    // first go back to sleep during the others, and the walk's last folders,
    // far beyond what may be read ahead, are read by the walk alone.
    if (RunningUnderWine())
        GTEST_SKIP() << "under Wine every read is a round trip to the Wine server, which on a busy machine "
                        "takes the millisecond this case counts as slow: reads never turn fast";
    using namespace std::chrono_literals;
    TempTree tree;
    for (int f = 0; f < 8; ++f) tree.Add("a/f" + std::to_string(f) + ".lsp", "x");
    char name[16];
    for (int d = 0; d < 300; ++d) {
        std::snprintf(name, sizeof name, "b%03d/", d);
        for (int f = 0; f < 2; ++f) tree.Add(name + std::string("f") + std::to_string(f) + ".dwg", "y");
    }
    TFaultyPlatform fs;
    fs.ReorderListing = [](std::vector<TDirEntry>& entries) {
        std::sort(entries.begin(), entries.end(),
                  [](const TDirEntry& x, const TDirEntry& y) { return x.Name < y.Name; });
    };
    const std::string slow = tree.Path("a");
    const std::string last = tree.Path("b250");  // b250 to b299 sort after it
    const std::thread::id walker = std::this_thread::get_id();
    bool threadsWoke = false;
    std::vector<std::string> lateByThreads;
    fs.Before = [&](TOp op, const std::string& path) {
        if (std::this_thread::get_id() != walker) {
            threadsWoke = true;
            if (path >= last) lateByThreads.push_back(std::string(OpName(op)) + " " + path);
        }
        if (path.rfind(slow, 0) == 0 && op != TOp::Prefetch) std::this_thread::sleep_for(2ms);
    };
    // Each file keeps the walk busy for a millisecond without waiting: the
    // threads have time to go back to sleep, and the walk's reads stay fast.
    auto busy = [](const TFileInfo&) {
        const auto until = std::chrono::steady_clock::now() + 1ms;
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    const std::vector<std::string> events = Walk(tree.Root, fs, 8, busy, 1ms);
    EXPECT_EQ(events.size(), 608u);
    EXPECT_TRUE(threadsWoke) << "the slow folder woke the threads";
    EXPECT_EQ(lateByThreads, std::vector<std::string>()) << "asleep again by the end";
    EXPECT_EQ(fs.OpenFolders, 0);
}

TEST(ReadAhead, AStopOrAnExceptionInTheCallbackLeavesNoThreadAndNoDescriptor) {
    TempTree tree;
    Grow(tree, 11, 400, 8, 6);
    // Threads started once and kept are counted before the walks, not after:
    // GoogleTest's on Windows, which watches the thread of the first trace,
    // and ThreadSanitizer's, started with the program's first thread.
    { SCOPED_TRACE("before the walks"); }
    std::thread([] {}).join();
    const std::size_t descriptors = OpenDescriptors();
    const std::size_t threads = RunningThreads();
    struct TCase {
        const char* Name;
        int At;  // the file whose callback acts
        bool Throws;
    };
    for (const TCase& c : {TCase{"stop at the first file", 0, false}, TCase{"stop in the middle", 300, false},
                           TCase{"exception in the middle", 300, true}}) {
        SCOPED_TRACE(c.Name);
        TFaultyPlatform fs;
        int seen = 0;
        std::atomic<bool> stop{false};
        auto act = [&](const TFileInfo&) {
            if (seen++ != c.At) return;
            // The readers are at work now.
            EXPECT_GT(RunningThreads(), threads);
            if (c.Throws) throw std::runtime_error("stop here");
            stop = true;
        };
        if (c.Throws) {
            EXPECT_THROW(Walk(tree.Root, fs, 8, act), std::runtime_error);
        } else {
            EXPECT_EQ(Walk(tree.Root, fs, 8, act, {}, &stop).size(), static_cast<std::size_t>(c.At + 1))
                << "no callback after the stop";
        }
        // A thread the process had before (one of a test before) may have
        // ended since; one of the walk's left running would be more.
        EXPECT_LE(RunningThreads(), threads) << "no thread of the walk left running";
        EXPECT_EQ(OpenDescriptors(), descriptors) << "no descriptor left open";
        EXPECT_EQ(fs.OpenFolders, 0);
    }
}

TEST(ReadAhead, FoldersThatVanishOrFailWhileReadAheadGiveTheSequentialResult) {
    // The hook runs when a folder is opened or listed, on whichever thread
    // does it: the tree changes at the same step of both walks.
    TempTree outside;
    struct TCase {
        const char* Name;
        TOp When;
        const char* Folder;  // relative to the tree
        std::function<void(TempTree&, TFaultyPlatform&)> Change;
    };
    const TCase cases[] = {
        {"moved out of the tree as it is opened", TOp::OpenFolder, "a/b",
         [&](TempTree& tree, TFaultyPlatform&) {
             std::filesystem::rename(FsPath(tree.Path("a/b")), FsPath(outside.Path("moved")));
         }},
        {"emptied and removed as it is opened", TOp::OpenFolder, "a/c",
         [](TempTree& tree, TFaultyPlatform&) { std::filesystem::remove_all(FsPath(tree.Path("a/c"))); }},
        {"a file removed as its folder is listed", TOp::List, "e",
         [](TempTree& tree, TFaultyPlatform&) { std::filesystem::remove(FsPath(tree.Path("e/f2.lsp"))); }},
        {"unreadable as it is listed", TOp::List, "a/d",
         [](TempTree& tree, TFaultyPlatform& fs) { fs.Fail(TOp::List, tree.Path("a/d"), 5); }},
        // Made unopenable when the top folder is listed: before that, nothing
        // can know of it; after it, a thread may already have opened it.
        {"a folder cannot be opened any more", TOp::List, "",
         [](TempTree& tree, TFaultyPlatform& fs) { fs.Fail(TOp::OpenFolder, tree.Path("e"), 13); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> results;
        for (std::size_t threads : {1u, 8u}) {
            TempTree tree({{"a/b/f1.lsp", "1"},
                           {"a/b/g/f2.lsp", "22"},
                           {"a/c/f1.lsp", "1"},
                           {"a/d/f1.lsp", "1"},
                           {"a/f0.dwg", ""},
                           {"e/f1.lsp", "1"},
                           {"e/f2.lsp", "22"},
                           {"e/f3.lsp", "333"},
                           {"z.lsp", ""}});
            std::filesystem::remove_all(FsPath(outside.Path("moved")));
            TFaultyPlatform fs;
            const std::string target = *c.Folder ? tree.Path(c.Folder) : tree.Root;
            bool done = false;
            fs.Before = [&](TOp op, const std::string& path) {
                if (op == c.When && path == target && !done) {
                    done = true;
                    c.Change(tree, fs);
                }
            };
            std::vector<std::string> events = Walk(tree.Root, fs, threads);
            // The same tree under another name: compare relative paths.
            for (std::string& event : events)
                if (auto at = event.find(tree.Root); at != std::string::npos)
                    event.replace(at, tree.Root.size(), "T");
            results.push_back(::testing::PrintToString(events));
            EXPECT_TRUE(done);
            EXPECT_EQ(fs.OpenFolders, 0);
        }
        EXPECT_EQ(results[1], results[0]);
    }
}

TEST(ReadAhead, ATreeDeeperThanTheLimitIsWalkedWithinIt) {
    // 300 levels with a file on each and a side folder every ten: far more
    // folders on the path than the limit allows open.
    if (RunningUnderWine()) GTEST_SKIP() << kWineLongPaths;
    TempTree tree;
    std::string path;
    for (int level = 0; level < 300; ++level) {
        path += "l" + std::to_string(level) + "/";
        tree.Add(path + "f.lsp", std::to_string(level));
        if (level % 10 == 0) tree.Add(path + "side/s.lsp", "s");
    }
    const std::size_t descriptors = OpenDescriptors();
    for (std::size_t limit : {4u, 16u}) {
        SCOPED_TRACE(limit);
        TFaultyPlatform fs;
        fs.FolderLimit = limit;
        const std::vector<std::string> sequential = Walk(tree.Root, fs, 1);
        EXPECT_EQ(sequential.size(), 330u);
        fs.MostOpenFolders = 0;
        EXPECT_EQ(Walk(tree.Root, fs, 8), sequential);
        EXPECT_LE(fs.MostOpenFolders, static_cast<int>(limit) + 1);
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
}

}  // namespace
}  // namespace vantrel::testing

namespace vantrel::testing {
namespace {

TEST(ReadAhead, FoldersTheWalkWillNotEnterAreNeitherOpenedNorListedAhead) {
    TempTree tree;
    Grow(tree, 5, 80, 3, 4);
    tree.Add("skip/inner/f.lsp", "x");
    tree.Add("quarantine/q.lsp", "x");
    TResult why;
    std::unique_ptr<TFolder> quarantine = DefaultPlatform().OpenFolder(tree.Path("quarantine"), why);
    ASSERT_TRUE(quarantine) << why.Code;
    const TFileId quarantineId = quarantine->Id();
    quarantine.reset();
    std::vector<std::vector<std::string>> walks;
    for (std::size_t threads : {1u, 8u}) {
        TFaultyPlatform fs;
        TWalkOptions options;
        options.ReadAhead.Threads = threads;
        options.ReadAhead.SlowRead = {};
        options.Exclude = [](const std::string& relative, const std::string&, bool) {
            return relative == "skip";
        };
        options.SkipFolders = {quarantineId};
        std::vector<std::string> files;
        ScanDirectory(
            tree.Root,
            [&](const TFileInfo& info, const TFoundFile&) {
                files.push_back(info.Dir + kPathSeparator + info.Name);
            },
            fs, options);
        walks.push_back(files);
        for (const std::string& call : fs.Calls) {
            EXPECT_NE(call, "OpenFolder " + tree.Path("skip")) << threads << " threads";
            EXPECT_NE(call, "List " + tree.Path("quarantine")) << threads << " threads";
        }
    }
    EXPECT_EQ(walks[1], walks[0]);
    EXPECT_EQ(std::count(walks[0].begin(), walks[0].end(), tree.Path("quarantine/q.lsp")), 0);
}

}  // namespace
}  // namespace vantrel::testing

namespace vantrel::testing {

// The threads reading ahead may list one folder at once: each listing must
// still see every entry once, though both read through the folder's one
// descriptor.
TEST(ReadAhead, ListingsOfOneFolderFromSeveralThreadsEachSeeEveryEntry) {
    TempTree tree;
    constexpr std::size_t kFiles = 3000;  // several reads of the listing each
    for (std::size_t i = 0; i < kFiles; ++i)
        tree.Add("a-file-name-long-enough-to-fill-the-listing-" + std::to_string(i) + ".dwg");
    TResult why;
    std::unique_ptr<TFolder> folder = DefaultPlatform().OpenFolder(tree.Root, why);
    ASSERT_TRUE(folder) << why.Code;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                std::vector<TDirEntry> entries;
                const TResult listed = folder->List(entries);
                std::sort(entries.begin(), entries.end(),
                          [](const TDirEntry& a, const TDirEntry& b) { return a.Name < b.Name; });
                const bool unique =
                    std::adjacent_find(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
                        return a.Name == b.Name;
                    }) == entries.end();
                if (!listed.Ok() || entries.size() != kFiles || !unique) ++wrong;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0) << "listings that missed or repeated entries";
}

}  // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// A server share that answers every status apart (its listings tell no
// kinds, or do): the statuses of one folder are read by several threads at
// once, and the walk tells what it tells without them.
TEST(ReadAhead, StatusesOfOneFolderAreReadAheadSeveralAtOnce) {
    TempTree tree;
    // One flat folder: with one reader per folder, at most the walk and that
    // reader would read at once.
    for (int f = 0; f < 200; ++f) tree.Add("f" + std::to_string(f) + (f % 2 ? ".dwg" : ".lsp"), "x");
    for (bool kindsUnknown : {true, false}) {
        SCOPED_TRACE(kindsUnknown ? "kinds unknown" : "kinds listed");
        TFaultyPlatform fs;
        if (kindsUnknown)
            fs.ReorderListing = [](std::vector<TDirEntry>& entries) {
                for (TDirEntry& entry : entries) entry.Kind = TEntryKind::Unknown;
            };
        const std::vector<std::string> sequential = Walk(tree.Root, fs, 1);
        std::atomic<int> inFlight{0}, most{0};
        fs.During = [&](TOp op, const std::string&) {
            if (op != TOp::Status) return;
            const int now = ++inFlight;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --inFlight;
        };
        EXPECT_EQ(Walk(tree.Root, fs, 8), sequential);
        EXPECT_GE(most.load(), 3) << "status reads in flight at once";
        EXPECT_EQ(fs.OpenFolders, 0);
    }
}

}  // namespace
}  // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// A file whose head is read ahead is opened once: the check takes the file
// the read-ahead opened through the folder, the very object the status read
// saw, and opens only the others itself.
TEST(ReadAhead, AFileOpenedAheadIsHandedToTheCheckAndNotOpenedAgain) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows platform opens no file ahead: one held open there would keep writers out";
#endif
    TempTree tree;
    Grow(tree, 17, 30, 6, 3);
    TFaultyPlatform fs;
    fs.HandOverPrefetched = true;
    TWalkOptions options;
    options.ReadAhead.Threads = 8;
    options.ReadAhead.SlowRead = {};
    options.ReadAhead.HeadBytes = [](const std::string&, const TEntryStatus& status) { return status.Size; };
    std::size_t handed = 0, files = 0;
    std::vector<std::string> wrong;
    bool first = true;
    ScanDirectory(
        tree.Root,
        [&](const TFileInfo& info, const TFoundFile& found) {
            // The first callback waits until files are opened ahead of it
            // (however slowly the threads run), then a little longer, for the
            // read-ahead to take them in.
            for (int i = 0; first && i < 10000 && fs.HandedOver.load() <= 5; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            first = false;
            ++files;
            const bool ahead = found.Opened && *found.Opened;
            std::unique_ptr<TFile> file = found.OpenFile();
            const std::string path = info.Dir + kPathSeparator + info.Name;
            if (!file || !(file->Status().Id == found.Status->Id))
                wrong.push_back(path + " is not the file listed");
            if (file && file->Status().Size > 0) {
                char byte = 0;
                if (file->ReadAt(0, &byte, 1) != 1 || byte != 'x') wrong.push_back(path + " reads wrong");
            }
            std::lock_guard<std::recursive_mutex> lock(fs.Mutex_);
            const auto opens = std::count(fs.Calls.begin(), fs.Calls.end(), "OpenFile " + path);
            if (ahead) ++handed;
            if (opens != (ahead ? 0 : 1))
                wrong.push_back(path + " opened " + std::to_string(opens) + " times");
        },
        fs, options);
    EXPECT_EQ(wrong, std::vector<std::string>());
    EXPECT_GT(files, 50u);
    EXPECT_GT(handed, 0u) << "files opened ahead reach the check";
    EXPECT_EQ(fs.OpenFolders, 0);
}

}  // namespace
}  // namespace vantrel::testing
