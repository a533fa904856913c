// The directory walker: order, stopping, what it skips, the record it fills.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "walk/TreeWalk.h"
#include "FaultyPlatform.h"
#include "TempTree.h"
#ifndef _WIN32
#include "platform/posix/PosixPlatform.h"
#endif

using namespace vantrel;
using namespace vantrel::testing;

namespace {

/// Makes every listing come in name order, ascending or descending.
void SortListings(TFaultyPlatform& fs, bool descending) {
    // The walker is expected to visit entries in the order the listing gives them, so sorting each
    // listing by name here makes that order fixed. Names compare byte by byte as std::string does,
    // and `descending` only flips the comparison.
    fs.ReorderListing = [descending](std::vector<TDirEntry>& entries) {
        std::sort(entries.begin(), entries.end(), [descending](const TDirEntry& a, const TDirEntry& b) {
            return descending ? a.Name > b.Name : a.Name < b.Name;
        });
    };
}

/// Makes every listing come in name order and report no entry kinds, as file
/// systems without d_type do: the walker then learns each kind from its status read.
void SortListingsWithoutKinds(TFaultyPlatform& fs) {
    // Sorting happens before the kinds are cleared, so the order matches SortListings' ascending
    // order and only the kinds differ between the two helpers.
    fs.ReorderListing = [](std::vector<TDirEntry>& entries) {
        std::sort(entries.begin(), entries.end(),
                  [](const TDirEntry& a, const TDirEntry& b) { return a.Name < b.Name; });
        // With every kind set to Unknown, the walker cannot tell a folder from a file by the
        // listing and has to read each entry's status first.
        for (TDirEntry& entry : entries) entry.Kind = TEntryKind::Unknown;
    };
}

/// Name-ordered listings, with the entries' kinds or, as on file systems
/// without d_type, without them.
void SortListingsWithKinds(TFaultyPlatform& fs, bool withKinds) {
    // Lets one test body run both ways in a loop: `true` keeps the listed kinds in ascending
    // order, `false` hides them.
    if (withKinds)
        SortListings(fs, false);
    else
        SortListingsWithoutKinds(fs);
}

/// `path` with this system's separator in place of each "/".
std::string Native(std::string path) {
    // On a system whose separator is already "/" the path comes back unchanged; on Windows "/b/c"
    // becomes "\b\c".
    std::replace(path.begin(), path.end(), '/', kPathSeparator);
    return path;
}

/// Paths relative to `root`, with "/" between names.
std::vector<std::string> Relative(const std::vector<std::string>& paths, const std::string& root) {
    // With root "/tmp/r", the path "/tmp/r/b/x.txt" gives "b/x.txt", so expectations can be
    // written the same way on every system.
    std::vector<std::string> out;
    for (const std::string& path : paths) {
        // A non-fatal check: a path outside `root` is reported, and the conversion goes on for the
        // rest of the list.
        EXPECT_EQ(path.compare(0, root.size() + 1, root + kPathSeparator), 0) << path;
        // Drops the root and the one separator after it, so no leading separator is left.
        std::string relative = path.substr(root.size() + 1);
        std::replace(relative.begin(), relative.end(), kPathSeparator, '/');
        out.push_back(relative);
    }
    return out;
}

/// The calls of one operation ("OpenFolder", "List", ...), in order.
std::vector<std::string> CallsOf(const TFaultyPlatform& fs, const std::string& op) {
    // Matches on the operation name plus a space, so "List" picks "List /tmp/r" but not a longer
    // operation name that starts with "List". The calls keep the order in which fs.Calls recorded
    // them.
    std::vector<std::string> out;
    for (const std::string& call : fs.Calls)
        if (call.compare(0, op.size() + 1, op + " ") == 0) out.push_back(call);
    return out;
}

// One report from the walk's error callback. The defaulted == lets EXPECT_EQ compare whole vectors
// of reports, and the operator<< below lets gtest print them when they differ.
struct TWalkError {
    std::string Path, Reason;
    bool operator==(const TWalkError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TWalkError& error) {
    return out << error.Path << ": " << error.Reason;
}

/// How many descriptors (handles) the process holds.
std::size_t OpenDescriptors() {
#ifdef _WIN32
    // If GetProcessHandleCount fails, `count` stays 0, and the before and after counts compare as
    // equal.
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
#else
    std::size_t count = 0;
    // The directory iterator holds a descriptor of its own while it counts, but it does so on
    // every call, so counts taken before and after a walk can be compared.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
#endif
}

}  // namespace

// Root holds a.txt, b/, d.txt and an empty e/. Ascending, b's subtree comes between a.txt and
// d.txt, because a folder is walked at its place in the listing and not after the files.
// Descending, e/ is opened before b/.
TEST(Walker, VisitsInListingOrderWithSubdirectoriesWalkedWhereTheyStand) {
    TempTree tree{{"a.txt", "1"},   {"b/x.txt", "2"}, {"b/c/y.txt", "3"},
                  {"b/z.txt", "4"}, {"d.txt", "5"},   {"e/", ""}};
    // Each case gives the visit order and the order in which OpenFolder is called.
    struct Case {
        const char* order;
        bool descending;
        std::vector<std::string> files;
        // Each path is relative to the root with a leading "/", so tree.Root plus Native(dir) is
        // the full path. The empty string is the root itself.
        std::vector<std::string> directories;  // in the order they are opened
    };
    const Case cases[] = {
        {"ascending", false, {"a.txt", "b/c/y.txt", "b/x.txt", "b/z.txt", "d.txt"}, {"", "/b", "/b/c", "/e"}},
        {"descending", true, {"d.txt", "b/z.txt", "b/x.txt", "b/c/y.txt", "a.txt"}, {"", "/e", "/b", "/b/c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        // A new platform for each case, so the calls recorded and the listing order of one case
        // never carry over to the next.
        TFaultyPlatform fs;
        SortListings(fs, c.descending);
        EXPECT_EQ(Relative(WalkPaths(tree.Root, fs), tree.Root), c.files);
        std::vector<std::string> expectedCalls;
        for (const std::string& dir : c.directories)
            expectedCalls.push_back("OpenFolder " + tree.Root + Native(dir));
        EXPECT_EQ(CallsOf(fs, "OpenFolder"), expectedCalls);
    }
}

// In the order 1/2/3/a.txt, 1/2/3/b.txt, 1/2/z.txt, 1/z.txt, z.txt, stopping at index 1 must leave
// out 1/2/z.txt, 1/z.txt and z.txt. That means each enclosing level ends as well, not only the
// folder in hand.
TEST(Walker, StopEndsEveryLevelAfterTheCallbackInHand) {
    TempTree tree{
        {"1/2/3/a.txt", ""}, {"1/2/3/b.txt", ""}, {"1/2/z.txt", ""}, {"1/z.txt", ""}, {"z.txt", ""}};
    const std::vector<std::string> all = {"1/2/3/a.txt", "1/2/3/b.txt", "1/2/z.txt", "1/z.txt", "z.txt"};
    // Stopping at the first, the last of the deepest level, and a file one level up.
    for (std::size_t stopAt : {0u, 1u, 3u}) {
        SCOPED_TRACE(all[stopAt]);
        TFaultyPlatform fs;
        SortListings(fs, false);
        std::vector<std::string> seen;
        // The walker reads this flag through the pointer in options.Stop, and the callback sets
        // it. std::atomic keeps the read well defined.
        std::atomic<bool> stop{false};
        TWalkOptions options;
        options.Stop = &stop;
        ScanDirectory(
            tree.Root,
            [&](const TFileInfo& info, const TFoundFile&) {
                seen.push_back(Relative({info.Dir + kPathSeparator + info.Name}, tree.Root)[0]);
                // Setting the flag ends the walk once this callback returns. For stopAt 3, seen
                // then holds exactly four paths.
                if (seen.size() == stopAt + 1) stop = true;
            },
            fs, options);
        EXPECT_EQ(seen, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(stopAt) + 1));
        // The walker leaves the request as it found it: clearing the flag is up to the caller.
        EXPECT_TRUE(stop) << "the request stays set after a stopped walk";

        // The next walk, without the request, goes through the whole tree.
        EXPECT_EQ(Relative(WalkPaths(tree.Root, fs), tree.Root), all);
    }
}

// Each of the four unopenable starting points must give no file and exactly one report, naming the
// directory exactly as it was given.
TEST(Walker, StartingDirectoryThatCannotBeOpenedGivesNoCallbackAndIsReported) {
    TempTree tree{{"file.txt", "x"}};
    struct Case {
        const char* what;
        std::string dir;
    };
    const Case cases[] = {
        {"missing", tree.Path("missing")},
        {"missing parent", tree.Path("missing/deeper")},
        {"a file", tree.Path("file.txt")},
        {"a path through a file", tree.Path("file.txt/x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TWalkError> errors;
        EXPECT_TRUE(
            WalkPaths(c.dir, DefaultPlatform(), [&](const std::string& path, const std::string& reason) {
                errors.push_back({path, reason});
            }).empty());
        // ASSERT because the lines after it index errors[0].
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].Path, c.dir);
        // Only a non-empty reason is required, because its text comes from the real platform.
        EXPECT_FALSE(errors[0].Reason.empty());
    }
}

// Folders a, b/c/d and b/e hold nothing, and z.txt after them must still be reached. Starting on
// an empty folder also gives nothing back.
TEST(Walker, EmptyDirectoriesGiveNoCallbackAndTheWalkGoesOn) {
    TempTree tree{{"a/", ""}, {"b/c/d/", ""}, {"b/e/", ""}, {"z.txt", "z"}};
    TFaultyPlatform fs;
    SortListings(fs, false);
    EXPECT_EQ(Relative(WalkPaths(tree.Root, fs), tree.Root), (std::vector<std::string>{"z.txt"}));
    EXPECT_TRUE(WalkPaths(tree.Path("a")).empty());
}

// Folders with file-like names are entered, and their files are handed on, whether the listing
// names their kind or it is learned from their status. An empty ACAD.VLX/ gives nothing at all.
TEST(Walker, DirectoriesNamedLikeFilesAreWalkedNeverPassed) {
    TempTree tree{{"X.LSP/inner.fas", "i"}, {"ACAD.VLX/", ""}, {"logo.gif/a/b.mnl", "b"}, {"real.lsp", "r"}};
    for (bool withKinds : {true, false}) {
        SCOPED_TRACE(withKinds ? "listing gives kinds" : "listing gives no kinds");
        TFaultyPlatform fs;
        SortListingsWithKinds(fs, withKinds);
        EXPECT_EQ(Relative(WalkPaths(tree.Root, fs), tree.Root),
                  (std::vector<std::string>{"X.LSP/inner.fas", "logo.gif/a/b.mnl", "real.lsp"}));
    }
}

#ifdef _WIN32
// Windows links (symbolic links, junctions) are reparse points: the Windows
// platform suite covers them where they can be made. Under Wine, Unix links
// are not reparse points at all (see docs/windows-checklist.md).
TEST(Walker, SkipsLinksAndSpecialFilesAndNeverFollowsALink) {
    // Stands in the same place as the POSIX test so that both builds list the same test names.
    GTEST_SKIP()
        << "POSIX links, FIFOs, sockets and devices; Windows reparse points are in the platform suite";
}

TEST(Walker, AStartingDirectoryGivenThroughALinkIsWalked) {
    GTEST_SKIP() << "made with POSIX symbolic links, which Wine does not show as reparse points";
}
#else
// The tree gets a link to a file, a link to a folder outside it, a loop link back to dir, a
// dangling link, a FIFO, a bound socket and, where allowed, a device node. Only the two regular
// files may be handed on.
TEST(Walker, SkipsLinksAndSpecialFilesAndNeverFollowsALink) {
    TempTree outside{{"secret.lsp", "s"}, {"sub/secret2.lsp", "t"}};
    TempTree tree{{"dir/inner.txt", "i"}, {"real.lsp", "r"}};
    // Every link target is an absolute path taken from the trees, except the loop link, which is
    // relative.
    ASSERT_EQ(symlink(tree.Path("real.lsp").c_str(), tree.Path("link-to-file.lsp").c_str()), 0);
    ASSERT_EQ(symlink(outside.Root.c_str(), tree.Path("link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink(".", tree.Path("dir/loop").c_str()), 0);
    ASSERT_EQ(symlink(tree.Path("nothing-here.lsp").c_str(), tree.Path("dangling.lsp").c_str()), 0);
    ASSERT_EQ(mkfifo(tree.Path("fifo.lsp").c_str(), 0644), 0);

    // The socket file on disk exists only after bind, so the descriptor must stay open until the
    // walks are done.
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = tree.Path("socket.lsp");
    // Checked first because snprintf would cut a path that is too long and bind the socket under a
    // different name.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // A device node when the machine lets us make one (root outside a restricted container).
    const bool haveDevice = mknod(tree.Path("device.lsp").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;

    // Run both ways, so that links and special files are not treated as folders or files when the
    // kind comes only from lstat-style status.
    for (bool withKinds : {true, false}) {
        SCOPED_TRACE(withKinds ? "listing gives kinds" : "listing gives no kinds");
        TFaultyPlatform fs;
        SortListingsWithKinds(fs, withKinds);
        EXPECT_EQ(Relative(WalkPaths(tree.Root, fs), tree.Root),
                  (std::vector<std::string>{"dir/inner.txt", "real.lsp"}));
        // Only the root and dir are opened. link-to-dir and dir/loop are never opened, so the
        // outside tree's secrets and the loop are never reached.
        EXPECT_EQ(CallsOf(fs, "OpenFolder"),
                  (std::vector<std::string>{"OpenFolder " + tree.Root, "OpenFolder " + tree.Root + "/dir"}))
            << "no linked directory is ever opened";
    }
    close(sock);
    // Printed, not failed, so the test passes on machines where mknod is refused.
    if (!haveDevice) std::puts("note: device nodes cannot be made here; that case was not run");
}

// The link is the starting point itself, and the walk must go into its target. The links below it
// are still not followed, as the test above requires.
TEST(Walker, AStartingDirectoryGivenThroughALinkIsWalked) {
    // The user may name a linked folder; only the links below it are not followed.
    TempTree target{{"a.txt", "a"}, {"sub/b.txt", "b"}};
    TempTree tree;
    ASSERT_EQ(symlink(target.Root.c_str(), tree.Path("start").c_str()), 0);
    // Sorted because the default platform gives its listings in no fixed order.
    EXPECT_EQ(Sorted(Relative(WalkPaths(tree.Path("start")), tree.Path("start"))),
              (std::vector<std::string>{"a.txt", "sub/b.txt"}));
}
#endif

// TFileInfo.Size keeps the low 32 bits of the size as a signed number: 0x80000000 gives INT32_MIN,
// 0xffffffff gives -1, and 12 GiB + 8545 gives 8545. found.Status->Size keeps the full 64-bit
// size.
TEST(Walker, SizeIsTheLowThirtyTwoBitsOfTheFileSize) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"empty", 0, 0},
        {"small", 4421, 4421},
        {"largest positive", 0x7fffffffull, INT32_MAX},
        {"2 GiB", 0x80000000ull, INT32_MIN},
        {"4 GiB - 1", 0xffffffffull, -1},
        {"4 GiB", 0x100000000ull, 0},
        {"4 GiB + 4421", 0x100000000ull + 4421, 4421},
        {"12 GiB + 8545", 0x300000000ull + 8545, 8545},
    };
    TempTree tree;
    for (const Case& c : cases) {
        // Each case name becomes a file in the root, and resize_file then sets its length.
        tree.Add(c.name);
        // Sparse files: no disk space is used.
        std::filesystem::resize_file(FsPath(tree.Path(c.name)), c.size);
    }
    std::map<std::string, std::int32_t> sizes;
    std::map<std::string, std::uint64_t> wholeSizes;
    // Uses the default platform, so the sizes come from the real file system.
    ScanDirectory(tree.Root, [&](const TFileInfo& info, const TFoundFile& found) {
        sizes[info.Name] = info.Size;
        // An ASSERT inside the callback returns only from the lambda. A file without status then
        // gets no whole-size entry, and the check after the walk shows that.
        ASSERT_NE(found.Status, nullptr);
        wholeSizes[info.Name] = found.Status->Size;
    });
    // The map holds one key per name, so a file handed on twice would not raise the count. This
    // only shows that every case arrived.
    ASSERT_EQ(sizes.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sizes[c.name], c.expected);
        EXPECT_EQ(wholeSizes[c.name], c.size) << "the checks get the whole size";
    }
}

// Sorted by name, "leaf.fas" comes before "top.txt". Dir is the folder path as built from the
// root, with no trailing separator, and Size is the content length: 3055 and 5.
TEST(Walker, RecordHoldsTheDirectoryAsGivenAndTheName) {
    TempTree tree{{"top.txt", "12345"}, {"sub/deeper/leaf.fas", std::string(3055, 'x')}};
    std::vector<TFileInfo> seen;
    ScanDirectory(tree.Root, [&](const TFileInfo& info, const TFoundFile&) { seen.push_back(info); });
    std::sort(seen.begin(), seen.end(),
              [](const TFileInfo& a, const TFileInfo& b) { return a.Name < b.Name; });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Dir, tree.Path("sub/deeper"));
    EXPECT_EQ(seen[0].Name, "leaf.fas");
    EXPECT_EQ(seen[0].Size, 3055);
    EXPECT_EQ(seen[1].Dir, tree.Root);
    EXPECT_EQ(seen[1].Name, "top.txt");
    EXPECT_EQ(seen[1].Size, 5);
#ifdef _WIN32
    // The domain is what the account lookup gives (the computer's name for a
    // local account, under Wine too).
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // On input, `length` holds the buffer size in characters. On return it holds the characters
    // written, so the wstring takes exactly the name.
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(computer, &length));
    const std::wstring wideHost(computer, length);
    const std::string host = Utf8Of(std::filesystem::path(wideHost));
#else
    // The buffer is zeroed, and passing one less than its size keeps a terminating zero even if
    // the name is cut.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
#endif
    // Both records must carry the host name as owner domain, and an owner name other than "Error".
    for (const TFileInfo& info : seen) {
        SCOPED_TRACE(info.Name);
        EXPECT_EQ(info.OwnerDomain, host);
        EXPECT_NE(info.OwnerName, "Error");
#ifndef _WIN32
        // (Under Wine no account has user information: the full name stays "Error".)
        EXPECT_NE(info.OwnerFullName, "Error");
#endif
    }
}

// An empty starting directory means the root, and child paths must be built as "/etc" and not
// "//etc". The listing filter and the stop keep the walk to /etc/passwd.
TEST(Walker, EmptyDirectoryListsTheRootAndBuildsPathsFromSlash) {
#ifdef _WIN32
    // The root of the current drive; under Wine that is the Unix root.
    if (!std::filesystem::exists("\\etc\\passwd"))
        GTEST_SKIP() << "needs \\etc\\passwd on the current drive, as under Wine";
#endif
    // Only /etc/passwd is let through, so the real root is never walked.
    TFaultyPlatform fs;
    int listing = 0;
    fs.ReorderListing = [&](std::vector<TDirEntry>& entries) {
        // The first listing is the root's and keeps only "etc". Every later listing keeps only
        // "passwd", so /etc is reduced to one file.
        const char* keep = ++listing == 1 ? "etc" : "passwd";
        std::erase_if(entries, [keep](const TDirEntry& entry) { return entry.Name != keep; });
    };
    std::vector<std::string> seen;
    std::atomic<bool> stop{false};
    TWalkOptions options;
    options.Stop = &stop;
    ScanDirectory(
        "",
        [&](const TFileInfo& info, const TFoundFile&) {
            seen.push_back(info.Dir + "|" + info.Name);
            // Stops after the first file, so no folder below /etc is opened even where such names
            // exist.
            stop = true;
        },
        fs, options);
    // On Windows the expected record is "\etc|passwd". Elsewhere it is "/etc|passwd".
    EXPECT_EQ(seen, (std::vector<std::string>{Native("/etc|passwd")}));
    // Exactly two folders are opened: the root, written as a single separator, then /etc.
    EXPECT_EQ(CallsOf(fs, "OpenFolder"),
              (std::vector<std::string>{Native("OpenFolder /"), Native("OpenFolder /etc")}));
}

// The callback changes the tree during the walk: it adds files beside the one in hand, and while
// handling a.lsp it deletes c.lsp and the whole sub folder. Only a, b and d may be seen.
TEST(Walker, DirectoryIsReadCompletelyWhenTheWalkEntersIt) {
    for (bool withKinds : {true, false}) {
        SCOPED_TRACE(withKinds ? "listing gives kinds" : "listing gives no kinds");
        TempTree tree{{"a.lsp", "a"}, {"b.lsp", "b"}, {"c.lsp", "c"}, {"d.lsp", "d"}, {"sub/e.lsp", "e"}};
        TFaultyPlatform fs;
        SortListingsWithKinds(fs, withKinds);
        std::vector<std::string> seen;
        ScanDirectory(
            tree.Root,
            [&](const TFileInfo& info, const TFoundFile&) {
                seen.push_back(info.Name);
                // What a repair does: a backup and a new file beside the one in hand.
                tree.Add((info.Dir == tree.Root ? "" : "sub/") + info.Name + ".VIR.$$$", "backup");
                // The leading '0' sorts before every other name here, and the ".VIR.$$$" backups
                // sort right after their own file. The expected list shows neither kind.
                tree.Add((info.Dir == tree.Root ? "" : "sub/") + ("0new-" + info.Name), "new");
                if (info.Name == "a.lsp") {
                    // c.lsp is in the listing already read, but it is gone by its turn and must
                    // not reach the callback.
                    std::filesystem::remove(tree.Path("c.lsp"));  // gone before its turn
                    // Removes sub before the walk gets to it, so sub/e.lsp and anything added
                    // under sub are never seen.
                    std::filesystem::remove_all(tree.Path("sub"));
                }
            },
            fs);
        EXPECT_EQ(seen, (std::vector<std::string>{"a.lsp", "b.lsp", "d.lsp"}));
    }
}

TEST(Walker, NamesAreHandedOverByteForByte) {
#ifdef _WIN32
    // Windows names hold no control characters, end in no blank or dot and
    // are UTF-16 (names that are not are in the Windows platform suite).
    const std::vector<std::string> names = {"with space.lsp", " leading", "图纸.LSP", "-dash",
                                            ".hidden",        "a..b",     "ü€𝄞.mnl",  "empty.fas"};
#else
    // The names include blanks at both ends, control characters, bytes above 127 and names made
    // only of dots. Each must reach the callback unchanged.
    const std::vector<std::string> names = {"with space.lsp",
                                            " leading and trailing ",
                                            "图纸.LSP",
                                            "\xff\xfe\x80.fas",
                                            "line\nbreak",
                                            "-dash",
                                            "...",
                                            ".hidden",
                                            "tab\there",
                                            "empty.fas"};
#endif
    TempTree tree;
    for (const std::string& name : names)
        tree.Add("dir with space/图纸/" + name, name == "empty.fas" ? "" : name);
    std::vector<std::string> seen;
    ScanDirectory(tree.Root, [&](const TFileInfo& info, const TFoundFile& found) {
        // found.Name and info.Name must be the same bytes.
        EXPECT_EQ(found.Name, info.Name);
        EXPECT_EQ(info.Dir, tree.Path("dir with space/图纸"));
        EXPECT_EQ(info.Size, static_cast<std::int32_t>(info.Name == "empty.fas" ? 0 : info.Name.size()));
        seen.push_back(info.Name);
    });
    // Sorted on both sides because the default platform's order is not fixed. Equal vectors also
    // show that no name was lost or doubled.
    EXPECT_EQ(Sorted(seen), Sorted(names));
}

// Fail makes one operation on one folder fail with the given code. The folder's whole subtree is
// then left out, and the rest of the walk goes on. A failure at locked/deeper still lets
// locked/b.txt through, and a failure at the root gives nothing.
TEST(Walker, FolderThatCannotBeOpenedOrListedIsReportedAndSkipped) {
    TempTree tree{{"a.txt", ""}, {"locked/b.txt", ""}, {"locked/deeper/c.txt", ""}, {"open/d.txt", ""}};
    struct Case {
        TOp op;
        std::string folder;
        int code;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {TOp::OpenFolder, tree.Path("locked"), 5, {"a.txt", "open/d.txt"}},
        {TOp::List, tree.Path("locked"), 5, {"a.txt", "open/d.txt"}},
        {TOp::OpenFolder, tree.Path("locked/deeper"), 4, {"a.txt", "locked/b.txt", "open/d.txt"}},
        {TOp::List, tree.Root, 30, {}},
        {TOp::OpenFolder, tree.Root, 5, {}},
    };
    for (const Case& c : cases) {
        // OpName gives the text of the operation, so a failure shows which case it was.
        SCOPED_TRACE(std::string(OpName(c.op)) + " " + c.folder);
        TFaultyPlatform fs;
        SortListings(fs, false);
        fs.Fail(c.op, c.folder, c.code);
        std::vector<TWalkError> errors;
        EXPECT_EQ(Relative(WalkPaths(tree.Root, fs,
                                     [&](const std::string& path, const std::string& reason) {
                                         errors.push_back({path, reason});
                                     }),
                           tree.Root),
                  c.files);
        // Exactly one report, for the failed folder only. Its reason is the platform's own
        // ErrorText for that code, passed on unchanged.
        EXPECT_EQ(errors, (std::vector<TWalkError>{{c.folder, fs.ErrorText({c.code, 0})}}));
    }
}

// A status read that fails for a listed file still hands the file on, with found.Status null, and
// reports the failure once. b.lsp keeps its status.
TEST(Walker, AFileWhoseStatusCannotBeReadIsReportedAndHandedOnWithoutIt) {
    TempTree tree{{"a.lsp", "a"}, {"b.lsp", "b"}};
    TFaultyPlatform fs;
    SortListings(fs, false);
    fs.Fail(TOp::Status, tree.Path("a.lsp"), 5);
    std::vector<TWalkError> errors;
    std::vector<std::string> withStatus;
    ScanDirectory(
        tree.Root,
        [&](const TFileInfo& info, const TFoundFile& found) {
            withStatus.push_back(info.Name + (found.Status ? " status" : " none"));
        },
        fs,
        [&](const std::string& path, const std::string& reason) {
            errors.push_back({path, reason});
        });
    EXPECT_EQ(withStatus, (std::vector<std::string>{"a.lsp none", "b.lsp status"}));
    // The expected reason comes from ErrorTextOf(5), not from fs, so the reported text must match
    // the platform-independent form of that code.
    EXPECT_EQ(errors, (std::vector<TWalkError>{{tree.Path("a.lsp"), ErrorTextOf(5)}}));
}

TEST(Walker, AnExcludedEntryWhoseStatusCannotBeReadIsLeftOutWithoutAReport) {
    TempTree tree{{"a.lsp", "a"}, {"b.lsp", "b"}, {"skip.lsp", "s"}};
    for (const bool kinds : {true, false}) {
        SCOPED_TRACE(kinds ? "the listing names the kinds" : "the listing names no kinds");
        TFaultyPlatform fs;
        SortListingsWithKinds(fs, kinds);
        fs.Fail(TOp::Status, tree.Path("skip.lsp"), 5);
        fs.Fail(TOp::Status, tree.Path("a.lsp"), 5);
        TWalkOptions options;
        std::vector<TWalkError> errors;
        options.OnWalkError = [&](const std::string& path, const std::string& reason) {
            errors.push_back({path, reason});
        };
        // Only the name decides here; the folder and the flag are ignored.
        options.Exclude = [](const std::string&, const std::string& name, bool) {
            return name == "skip.lsp";
        };
        std::vector<std::string> seen;
        ScanDirectory(
            tree.Root, [&](const TFileInfo& info, const TFoundFile&) { seen.push_back(info.Name); }, fs,
            options);
        // a.lsp is handed on without its status only where the listing says it is a file.
        const std::vector<std::string> handedOn =
            kinds ? std::vector<std::string>{"a.lsp", "b.lsp"} : std::vector<std::string>{"b.lsp"};
        EXPECT_EQ(seen, handedOn);
        EXPECT_EQ(errors, (std::vector<TWalkError>{{tree.Path("a.lsp"), ErrorTextOf(5)}}))
            << "only the file that was not excluded is reported";
    }
}

// b.txt throws from the callback, so c.txt, 2/d.txt and e.txt are never reached. The exception
// must leave ScanDirectory unchanged, and every folder opened on the way must be closed.
TEST(Walker, ExceptionFromTheCallbackEndsTheWalkAndPassesOut) {
    TempTree tree{{"1/a.txt", ""}, {"1/b.txt", ""}, {"1/c.txt", ""}, {"2/d.txt", ""}, {"e.txt", ""}};
    TFaultyPlatform fs;
    SortListings(fs, false);
    // Counted before the walk, so descriptors opened by the walker and left open would show as a
    // difference afterwards.
    const std::size_t descriptorsBefore = OpenDescriptors();
    std::vector<std::string> seen;
    try {
        ScanDirectory(
            tree.Root,
            [&](const TFileInfo& info, const TFoundFile&) {
                seen.push_back(info.Name);
                if (info.Name == "b.txt") throw EInOutError(32, info.Dir + kPathSeparator + info.Name);
            },
            fs);
        // Reached only if ScanDirectory returned normally, which means the exception was
        // swallowed.
        ADD_FAILURE() << "the error did not leave ScanDirectory";
    } catch (const EInOutError& error) {
        EXPECT_EQ(error.Code, 32);
        EXPECT_EQ(error.Path, tree.Path("1/b.txt"));
    }
    // The exception stops the walk at once: nothing after b.txt is seen.
    EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b.txt"}));
    // 1/ and the root are both open when the exception is thrown, so both must be closed while it
    // passes out.
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore) << "every directory of the walk is closed";

    // Any exception type passes, and the next walk is not affected.
    EXPECT_THROW(ScanDirectory(
                     tree.Root, [](const TFileInfo&, const TFoundFile&) { throw std::logic_error("x"); }, fs),
                 std::logic_error);
    // All five files come back, so the earlier exceptions left nothing behind that changes a later
    // walk.
    EXPECT_EQ(WalkPaths(tree.Root, fs).size(), 5u);
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

// Per the table, ScanDirectoryFromText trims bytes 0 to 32 from both ends ('!' at 33, 0x7f and
// 0xa0 stay), then removes one trailing separator: "/tmp/x//" keeps one slash. The root "/"
// becomes "", the same empty string that means the root in the walk.
TEST(Walker, DirectoryFromTypedText) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"/tmp/x", "/tmp/x"},
        {"/tmp/x/", "/tmp/x"},
        {"  /tmp/x/  ", "/tmp/x"},
        {"\t\r\n\x01\x1f /tmp/x \t\r\n\x1f", "/tmp/x"},
        {std::string("\0/tmp/x\0", 8), "/tmp/x"},
        {"/tmp/x//", "/tmp/x/"},  // only one slash is removed
        {"/", ""},                // the root
        {" / ", ""},
        {"", ""},
        {" \t ", ""},
        {"/a b/c d/", "/a b/c d"},  // inner blanks stay
        {"!/a!", "!/a!"},           // 33 is kept
        {"\x7f/a\x7f", "\x7f/a\x7f"},
        {"\xa0/图纸\xa0", "\xa0/图纸\xa0"},  // bytes above 127 are not blanks
        {"relative/dir/", "relative/dir"},
    };
    // The same table with this system's separator; on Windows a drive's root
    // and a share too.
    for (const Case& c : cases) {
        // PrintToString escapes the control and zero bytes, so the trace can be read.
        SCOPED_TRACE(::testing::PrintToString(Native(c.text)));
        EXPECT_EQ(ScanDirectoryFromText(Native(c.text)), Native(c.expected));
    }
#ifdef _WIN32
    // A drive root loses its backslash and becomes "C:", and a share keeps its leading "\\".
    EXPECT_EQ(ScanDirectoryFromText("C:\\"), "C:");
    EXPECT_EQ(ScanDirectoryFromText(" C:\\CAD\\ "), "C:\\CAD");
    EXPECT_EQ(ScanDirectoryFromText("\\\\srv\\share\\"), "\\\\srv\\share");
    // On Windows only the backslash counts as the trailing separator, so the forward slash is
    // kept.
    EXPECT_EQ(ScanDirectoryFromText("C:/CAD/"), "C:/CAD/") << "only a backslash is removed";
#endif
}

#ifndef _WIN32
// Each line's third field (major:minor) is the file system's device. Expected are the lines whose
// type after " - " is sysfs, proc, devtmpfs or cgroup2. The ext4, tmpfs and fuse.sshfs lines, the
// escaped blank in a mount point and the line that is not a mount must add nothing.
TEST(Walker, PseudoFileSystemsAreReadFromTheMountTable) {
    const std::string table =
        "22 28 0:21 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
        "23 28 0:22 / /proc rw,nosuid shared:13 - proc proc rw\n"
        "24 28 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw,size=4k\n"
        "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "29 24 0:25 / /dev/shm rw shared:4 - tmpfs tmpfs rw\n"
        "30 22 0:26 / /sys/fs/cgroup rw master:9 shared:9 - cgroup2 cgroup2 rw\n"
        "31 28 0:27 / /srv/cad\\040share rw shared:20 - fuse.sshfs host:/cad rw\n"
        "not a mount line\n";
    std::vector<std::uint64_t> found = PseudoFileSystemsIn(table);
    std::sort(found.begin(), found.end());
    // makedev(0, 21) is the number that the "0:21" field of the sysfs line stands for.
    std::vector<std::uint64_t> expected = {makedev(0, 5), makedev(0, 21), makedev(0, 22), makedev(0, 26)};
    std::sort(expected.begin(), expected.end());
    // Both sides are sorted, so the order of the result is not tested.
    EXPECT_EQ(found, expected);
}

TEST(Walker, PseudoFileSystemsBelowTheStartingFolderAreNotEnteredButOneStartedOnIsWalked) {
    // The check uses the real mount table, so it skips where no pseudo file system is mounted.
    if (DefaultPlatform().PseudoFileSystems().empty())
        GTEST_SKIP() << "no pseudo file system is mounted here";
    // The root is walked with only "proc" in its listing, and nothing below.
    for (bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skipped" : "entered");
        TFaultyPlatform fs;
        int listing = 0;
        fs.ReorderListing = [&](std::vector<TDirEntry>& entries) {
            // The first listing is the root's and keeps only "proc". Every later listing is
            // emptied, so nothing below /proc is walked even when it is entered.
            const bool root = ++listing == 1;
            std::erase_if(entries, [root](const TDirEntry& entry) { return !root || entry.Name != "proc"; });
        };
        TWalkOptions options;
        options.SkipPseudoFileSystems = skip;
        ScanDirectory(
            "", [](const TFileInfo&, const TFoundFile&) {}, fs, options);
        // Opened to learn which file system it is on, never listed.
        const std::vector<std::string> listed = CallsOf(fs, "List");
        // "List /proc" appears once when the option is off and never when it is on. Either way
        // /proc is opened, because that is how its file system is learned.
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "List /proc"), skip ? 0 : 1);
    }
    // A walk that starts on one walks it.
    std::atomic<bool> stop{false};
    TWalkOptions options;
    options.SkipPseudoFileSystems = true;
    options.Stop = &stop;
    int files = 0;
    // A walk that starts on /proc/sys/kernel, with skipping on, must still reach a file. The stop
    // after the first one keeps the walk short.
    ScanDirectory(
        "/proc/sys/kernel",
        [&](const TFileInfo&, const TFoundFile&) {
            ++files;
            stop = true;
        },
        DefaultPlatform(), options);
    // Exactly one file: at least one was found, and the stop ended the walk before a second.
    EXPECT_EQ(files, 1);
}
#endif
