// POSIX temporary files: new files written beside their target, unnamed
// (O_TMPFILE) or under a temporary name until they are kept, and the removal
// of those a crashed scan left behind.
#include "platform/posix/PosixObjects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vantrel::posix {

namespace {

// Writes all of `data` to `fd` at `offset`, going on after interruptions. Throws EInOutError.
void WriteAllAt(int fd, const char* data, std::size_t size, std::uint64_t offset, const std::string& path) {
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            Throw(errno, path, true);
        }
        data += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
}

// The size of the blocks of a new file that are left as holes when they would hold only zeros.
constexpr std::size_t kHoleBlock = 4096;

bool AllZeros(const char* data, std::size_t size) {
    return size > 0 && data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0;
}

// Writes through fd; an unnamed file (O_TMPFILE) gets a temporary name only
// just before it replaces its target.
class TPosixTempFile : public TTempFile {
public:
    TPosixTempFile(int dirFd, TFd fd, std::string name, std::string path)
        : DirFd_(dirFd), Fd_(std::move(fd)), Name_(std::move(name)), Path_(std::move(path)) {
        // Held while it lives, so that no other scan takes it for abandoned
        // once it has a name.
        TryLock(Fd_.Get());
    }
    ~TPosixTempFile() override { Discard(); }

    void Write(const char* data, std::size_t size) override;
    void CopyOwnerAndMode(TFile& from, bool readOnly) override;
    void KeepAs(const std::string& name) override;
    bool ReplaceIf(const std::string& name, const TFileId& expected,
                   const std::function<bool(bool renamed)>& stillWanted) override;
    void Discard() override;

private:
    void Complete();
    bool ReplaceFreeName(const std::string& name);
    bool ReplaceExpected(const std::string& name, const TFileId& expected,
                         const std::function<bool(bool renamed)>& stillWanted);
    bool Holds(const std::string& name, const TFileId& id) const { return CheckHolds(DirFd_, name, id) == 0; }
    bool Kept();
    bool Discarded() {
        Discard();
        return false;
    }
    void LinkUnnamed();

    int DirFd_;  // not owned: the folder outlives the files made in it
    TFd Fd_;
    std::uint64_t Size_ = 0;  // the bytes written, holes included
    std::string Name_;        // "" while unnamed
    std::string Path_;
    bool Kept_ = false;
};

// Zeros are not written but left as holes, so a sparse source stays sparse
// when it is cut back: a hole of the original never takes more room in the
// new file than it did there. The data is looked at in its pieces between the
// file's block boundaries; a piece of zeros is skipped, the pieces between are
// written in one go. Complete gives the file its whole size when it ends in a hole.
void TPosixTempFile::Write(const char* data, std::size_t size) {
    auto piece = [&](std::size_t i) { return std::min(size - i, kHoleBlock - (Size_ + i) % kHoleBlock); };
    std::size_t i = 0;
    while (i < size) {
        std::size_t j = i;
        while (j < size && !AllZeros(data + j, piece(j))) j += piece(j);
        if (j > i) WriteAllAt(Fd_.Get(), data + i, j - i, Size_ + i, Path_);
        while (j < size && AllZeros(data + j, piece(j))) j += piece(j);
        i = j;
    }
    Size_ += size;
}

void TPosixTempFile::CopyOwnerAndMode(TFile& from, bool readOnly) {
    struct stat source;
    if (fstat(static_cast<TPosixFile&>(from).Fd(), &source) != 0) Throw(errno, from.Path());
    // Only root may give a file away; anybody may pass it to one of their own groups.
    if (fchown(Fd_.Get(), source.st_uid, source.st_gid) != 0) {
        if (fchown(Fd_.Get(), static_cast<uid_t>(-1), source.st_gid) != 0) {
            // Keeps the owner's group of the folder: the mode below still applies.
        }
    }
    mode_t mode = source.st_mode & 07777;
    if (readOnly) mode &= ~mode_t{S_IWUSR | S_IWGRP | S_IWOTH};
    // After the owner: changing the owner clears the set-id bits.
    if (fchmod(Fd_.Get(), mode) != 0) Throw(errno, Path_, true);
}

void TPosixTempFile::KeepAs(const std::string& name) {
    try {
        Complete();
        if (renameat(DirFd_, Name_.c_str(), DirFd_, name.c_str()) != 0) Throw(errno, Path_, true);
    } catch (...) {
        Discard();
        throw;
    }
    Name_.clear();
    Kept();
}

bool TPosixTempFile::ReplaceIf(const std::string& name, const TFileId& expected,
                               const std::function<bool(bool renamed)>& stillWanted) {
    try {
        Complete();
        if (!stillWanted(false)) return Discarded();
        return expected == TFileId{} ? ReplaceFreeName(name) : ReplaceExpected(name, expected, stillWanted);
    } catch (...) {
        Discard();
        throw;
    }
}

// The name must be free: a file that took it meanwhile stays.
bool TPosixTempFile::ReplaceFreeName(const std::string& name) {
    const int error = RenameAtNoReplace(DirFd_, Name_.c_str(), DirFd_, name.c_str());
    if (error == EEXIST) return Discarded();
    if (error != 0) Throw(error, Path_, true);
    Name_.clear();
    return Kept();
}

// The two names change places in one step; what stood at `name` is then
// looked at under the temporary name and, when it is not the file expected,
// put back.
bool TPosixTempFile::ReplaceExpected(const std::string& name, const TFileId& expected,
                                     const std::function<bool(bool renamed)>& stillWanted) {
    if (renameat2(DirFd_, Name_.c_str(), DirFd_, name.c_str(), RENAME_EXCHANGE) == 0) {
        if (Holds(Name_, expected) && stillWanted(true)) {
            unlinkat(DirFd_, Name_.c_str(), 0);
            Name_.clear();
            return Kept();
        }
        if (renameat2(DirFd_, Name_.c_str(), DirFd_, name.c_str(), RENAME_EXCHANGE) != 0)
            Throw(errno, Path_, true);
        return Discarded();
    }
    if (errno == ENOENT) return Discarded();
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) Throw(errno, Path_, true);
    // A file system that cannot exchange names: looked at just before.
    if (!Holds(name, expected)) return Discarded();
    if (renameat(DirFd_, Name_.c_str(), DirFd_, name.c_str()) != 0) Throw(errno, Path_, true);
    Name_.clear();
    return Kept();
}

void TPosixTempFile::Discard() {
    if (!Fd_.Valid()) return;
    // Only this file's own name goes: another that took it is left.
    struct stat own;
    if (!Kept_ && !Name_.empty() && fstat(Fd_.Get(), &own) == 0 && Holds(Name_, IdOf(own)))
        unlinkat(DirFd_, Name_.c_str(), 0);
    Fd_.Reset();
}

// The whole file on stable storage, under a temporary name.
void TPosixTempFile::Complete() {
    if (ftruncate(Fd_.Get(), static_cast<off_t>(Size_)) != 0) Throw(errno, Path_, true);
    if (fsync(Fd_.Get()) != 0) Throw(errno, Path_, true);
    if (Name_.empty()) LinkUnnamed();
}

// The file stands at its name now.
bool TPosixTempFile::Kept() {
    Kept_ = true;
    Fd_.Reset();
    fsync(DirFd_);  // the rename itself reaches the disk; a failure here loses nothing
    return true;
}

// Gives an O_TMPFILE file a unique temporary name in its folder.
void TPosixTempFile::LinkUnnamed() {
    std::string name;
    const int error = WithTempName(name, [&](const std::string& candidate) {
        return linkat(AT_FDCWD, DescriptorPath(Fd_.Get()).c_str(), DirFd_, candidate.c_str(),
                      AT_SYMLINK_FOLLOW) == 0
                   ? 0
                   : errno;
    });
    if (error != 0) Throw(error, Path_, true);
    Name_ = name;
}

}  // namespace

std::unique_ptr<TTempFile> TPosixFolder::CreateTempFile() {
    const std::string path = Join(Path_, kTempPrefix + std::string("XXXXXX") + kTempSuffix);
    // Unnamed until it is kept: a crash leaves nothing behind.
    TFd fd(openat(Fd_.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd.Valid()) return std::make_unique<TPosixTempFile>(Fd_.Get(), std::move(fd), "", path);
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Throw(errno, path, true);
    std::string name;
    const int error = WithTempName(name, [&](const std::string& candidate) {
        fd.Reset(
            openat(Fd_.Get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return fd.Valid() ? 0 : errno;
    });
    if (error != 0) Throw(error, path, true);
    return std::make_unique<TPosixTempFile>(Fd_.Get(), std::move(fd), name, Join(Path_, name));
}

bool TPosixFolder::RemoveAbandonedTempFile(const std::string& name, const TFileId& expected) {
    struct stat st;
    int error = 0;
    const TFd fd = OpenExpectedFile(Fd_.Get(), name, expected, st, error);
    // A temporary file that is being written is held under a lock.
    if (!fd.Valid() || !TryLock(fd.Get())) return false;
    return CheckHolds(Fd_.Get(), name, expected) == 0 && unlinkat(Fd_.Get(), name.c_str(), 0) == 0;
}

}  // namespace vantrel::posix
