// The POSIX platform's descriptors: owned by one object each, and never left
// open by a call of the platform, whether it succeeds or fails.
#include "platform/Platform.h"
#include "platform/posix/PosixFd.h"

#include "TempTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace vantrel::testing {
namespace {

using posix::TFd;

// fcntl with F_GETFD fails with -1 when `fd` names no open descriptor, so this reports whether the
// number is still in use without reading or changing anything.
bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Each entry of /proc/self/fd is one open descriptor. The iterator's own descriptor is among them,
// but it is there on every call, so counts taken before and after a step still compare.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(PosixFd, ADescriptorIsClosedOnceByItsLastOwner) {
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        TFd first(raw);
        // The move constructor and, below, the move assignment pass `raw` along. At the end of the
        // block only `third` holds it, so it is closed once.
        TFd second(std::move(first));
        EXPECT_FALSE(first.Valid()) << "a moved-from owner holds nothing";
        TFd third;
        third = std::move(second);
        EXPECT_FALSE(second.Valid());
        EXPECT_EQ(third.Get(), raw);
        EXPECT_TRUE(IsOpen(raw)) << "moving closes nothing";
    }
    EXPECT_FALSE(IsOpen(raw)) << "closed when its last owner went";

    raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        TFd owner(raw);
        // Release hands `raw` back and leaves `owner` empty, so the destructor at the end of the
        // block closes nothing.
        EXPECT_EQ(owner.Release(), raw);
    }
    EXPECT_TRUE(IsOpen(raw)) << "released: the caller owns it now";
    // Taking `raw` back into an owner keeps the test from leaking it, and gives the assignment
    // below something to close.
    TFd replaced(raw);
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // Assigning the temporary makes `replaced` close `raw` before it takes `other`. The moved-from
    // temporary then closes nothing when it goes.
    replaced = TFd(other);
    EXPECT_FALSE(IsOpen(raw)) << "an owner given another descriptor closes the one it held";
    EXPECT_TRUE(IsOpen(other));
}

// Each step uses the folder `q` of a tree holding a file `a`, a FIFO `fifo`,
// a locked temporary file and a subfolder `sub`; none may leave a descriptor open.
TEST(PosixPlatform, NoCallLeavesADescriptorOpen) {
    TempTree tree{{"a", "some bytes\n"}, {"b", "other bytes\n"}, {"sub/", ""}};
    // A FIFO stands where a regular file is expected, so OpenFile must refuse it.
    ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0);
    TResult why;
    std::unique_ptr<TFolder> folder = DefaultPlatform().OpenFolder(tree.Root, why);
    ASSERT_TRUE(folder);
    TEntryStatus a, b;
    ASSERT_TRUE(folder->Status("a", a).Ok());
    // The identities of `a` and `b` differ, so opening "a" with `b.Id` checks that OpenFile
    // refuses a name now holding another file.
    ASSERT_TRUE(folder->Status("b", b).Ok());
    struct Case {
        const char* name;
        std::function<void()> step;
    };
    const Case cases[] = {
        {"a file opened and closed", [&] { EXPECT_TRUE(folder->OpenFile("a", a.Id)); }},
        {"a file that is another one now", [&] { EXPECT_FALSE(folder->OpenFile("a", b.Id)); }},
        {"a FIFO in a file's place", [&] { EXPECT_FALSE(folder->OpenFile("fifo", a.Id)); }},
        {"a file that is gone", [&] { EXPECT_FALSE(folder->OpenFile("gone", a.Id)); }},
        {"a file read ahead", [&] { folder->Prefetch("a", a.Id, 100); }},
        {"another file read ahead", [&] { folder->Prefetch("a", b.Id, 100); }},
        {"a folder opened, and one that is not there",
         [&] {
             EXPECT_TRUE(folder->OpenFolder("sub", tree.Path("sub"), why));
             EXPECT_FALSE(folder->OpenFolder("gone", tree.Path("gone"), why));
             // "a" is a regular file, so opening it as a folder fails as well.
             EXPECT_FALSE(folder->OpenFolder("a", tree.Path("a"), why));
         }},
        {"a temporary file discarded", [&] { folder->CreateTempFile()->Discard(); }},
        {"a temporary file kept",
         [&] {
             std::unique_ptr<TTempFile> temp = folder->CreateTempFile();
             temp->Write("new\n", 4);
             temp->KeepAs("kept");
         }},
        {"a temporary file in use is not abandoned",
         [&] {
             std::unique_ptr<TTempFile> temp = folder->CreateTempFile();
             temp->KeepAs(".vantrel-held.tmp");
             const int held = open(tree.Path(".vantrel-held.tmp").c_str(), O_RDONLY | O_CLOEXEC);
             ASSERT_GE(held, 0);
             // A second descriptor holds an exclusive lock, which makes the temporary file count
             // as in use. Once that descriptor is closed, the same removal succeeds.
             ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
             TEntryStatus status;
             ASSERT_TRUE(folder->Status(".vantrel-held.tmp", status).Ok());
             EXPECT_FALSE(folder->RemoveAbandonedTempFile(".vantrel-held.tmp", status.Id));
             close(held);
             EXPECT_TRUE(folder->RemoveAbandonedTempFile(".vantrel-held.tmp", status.Id));
         }},
        {"a folder opened to append to",
         [&] { EXPECT_THROW(folder->OpenForAppend("sub"), EInOutError) << "no regular file"; }},
        {"a file appended to", [&] { folder->OpenForAppend("log")->Write("line\n", 5); }},
        {"a file moved within its file system",
         [&] {
             auto sub = folder->OpenFolder("sub", tree.Path("sub"), why);
             auto file = folder->OpenFile("b", b.Id);
             ASSERT_TRUE(sub && file);
             // `sub` and `file` are destroyed when the lambda returns, which is before the loop
             // counts descriptors again.
             EXPECT_TRUE(folder->MoveToFolder("b", *file, *sub, "b").Ok());
         }},
    };
    // The steps share one folder and run in order. "b" is moved into "sub" by the last step, after
    // the earlier steps have used its identity.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = OpenDescriptors();
        c.step();
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

// The flags of descriptor `fd` of this process, as /proc shows them.
int DescriptorFlags(int fd) {
    // The fdinfo file lists "key value" pairs. The value after "flags:" is written in octal, hence
    // base 8.
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (info >> key) {
        if (key == "flags:") {
            std::string octal;
            info >> octal;
            return std::stoi(octal, nullptr, 8);
        }
    }
    // Also reached when the file cannot be opened. For fd -1 the path names nothing, the loop
    // never runs, and the result is -1.
    return -1;
}

// The descriptor of this process open on `path`, or -1.
int DescriptorOf(const std::string& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The error_code overload keeps an entry that vanishes while listing from throwing. Its
        // empty result then matches no path.
        if (std::filesystem::read_symlink(entry.path(), error) == path)
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}

// Opens the file `name` of the tree's top folder as a check does, or null.
std::unique_ptr<TFile> OpenAsACheckDoes(const TempTree& tree, const std::string& name) {
    TResult why;
    std::unique_ptr<TFolder> folder = DefaultPlatform().OpenFolder(tree.Root, why);
    TEntryStatus status;
    // Null when the folder cannot be opened or the file's status cannot be read.
    if (!folder || !folder->Status(name, status).Ok()) return nullptr;
    return folder->OpenFile(name, status.Id);
}

TEST(PosixPlatform, AnOpenedFileReadsBlockingAndLeavesTheAccessTime) {
    TempTree tree{{"own.lsp", "(princ)\n"}};
    std::unique_ptr<TFile> file = OpenAsACheckDoes(tree, "own.lsp");
    ASSERT_TRUE(file);
    const int flags =
        DescriptorFlags(DescriptorOf(std::filesystem::canonical(tree.Path("own.lsp")).string()));
    ASSERT_NE(flags, -1);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << "opened without waiting, read waiting";
    EXPECT_NE(flags & O_NOATIME, 0) << "the owner's file keeps its access time";
}

TEST(PosixPlatform, ReadingFollowsTheFileAsItIsNow) {
    TempTree tree{{"f", std::string(100, 'a')}};
    std::unique_ptr<TFile> file = OpenAsACheckDoes(tree, "f");
    ASSERT_TRUE(file);
    // The buffer is larger than every size below, so each read is limited by the file alone.
    char buffer[4096];
    struct Case {
        const char* name;
        off_t size;  // the file's size before the read
        std::uint64_t offset;
        std::size_t want;
        std::size_t expected;
    };
    // Every case reads the same open file after it is resized by path. For example, at 150 bytes
    // from offset 120, 30 bytes remain. At 40 bytes from offset 60, nothing remains.
    const Case cases[] = {
        {"as opened, to its end", 100, 0, sizeof buffer, 100},
        {"as opened, exactly its size", 100, 0, 100, 100},
        {"as opened, from the middle", 100, 60, sizeof buffer, 40},
        {"grown since it was opened", 150, 0, sizeof buffer, 150},
        {"grown, from past the size it was opened with", 150, 120, sizeof buffer, 30},
        {"shrunk since it was opened", 40, 0, sizeof buffer, 40},
        {"shrunk, from past its end", 40, 60, sizeof buffer, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(truncate(tree.Path("f").c_str(), c.size), 0);
        EXPECT_EQ(file->ReadAt(c.offset, buffer, c.want), c.expected);
    }
}

TEST(PosixPlatform, AttributesSetThroughTheFileTakeTurns) {
    TempTree tree{{"f", "x"}};
    ASSERT_EQ(chmod(tree.Path("f").c_str(), 0444), 0);
    std::unique_ptr<TFile> file = OpenAsACheckDoes(tree, "f");
    ASSERT_TRUE(file);
    auto mode = [&] {
        struct stat st {};
        EXPECT_EQ(stat(tree.Path("f").c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits and keeps the permission and special bits.
        return st.st_mode & 07777;
    };
    // Each attribute is set twice in a row, so a repeated call must leave the mode as the first
    // call made it. The file starts at 0444, so the first step turns it to 0644.
    const std::pair<TAttributes, mode_t> steps[] = {
        {TAttributes::ArchiveOnly, 0644},     {TAttributes::ArchiveOnly, 0644},
        {TAttributes::ArchiveReadOnly, 0444}, {TAttributes::ArchiveReadOnly, 0444},
        {TAttributes::ArchiveOnly, 0644},
    };
    for (const auto& [attributes, expected] : steps) {
        // The attributes go through the open file, while the mode is read back by path with stat.
        ASSERT_TRUE(file->SetAttributes(attributes).Ok());
        EXPECT_EQ(mode(), expected);
    }
}

}  // namespace
}  // namespace vantrel::testing
