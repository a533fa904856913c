// POSIX implementation of the file services: everything relative to a folder
// held open, no link ever followed below the starting folder.
#include "platform/posix/PosixPlatform.h"

#include "base/Errors.h"
#include "platform/posix/PosixFileView.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace vantrel {

int InOutCodeFromErrno(int error, bool writing) {
    switch (error) {
        case 0: return 0;
        case ENOENT:
        case ENOTDIR: return 2;
        case ENAMETOOLONG:
        case ELOOP: return 3;
        case EMFILE:
        case ENFILE: return 4;
        case EACCES:
        case EPERM: return 5;
        case ENOSPC:
        case EDQUOT: return 101;
        case EROFS: return 19;
        case EIO: return writing ? 29 : 30;
        case ETXTBSY:
        case EBUSY:
        case EWOULDBLOCK: return 32;
        case EEXIST: return 80;
        default: return 10000 + error;
    }
}

namespace {

constexpr auto kLockWait = std::chrono::milliseconds(kLockWaitMilliseconds);

TResult Failure(int error, bool writing = false) {
    return {InOutCodeFromErrno(error, writing), error};
}

[[noreturn]] void Throw(int error, const std::string& path, bool writing = false) {
    throw EInOutError(InOutCodeFromErrno(error, writing), path, error);
}

TEntryKind KindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return TEntryKind::File;
    if (S_ISDIR(mode)) return TEntryKind::Directory;
    return TEntryKind::Other;
}

TEntryKind KindOfDirentType(unsigned char type) {
    switch (type) {
        case DT_REG: return TEntryKind::File;
        case DT_DIR: return TEntryKind::Directory;
        case DT_UNKNOWN: return TEntryKind::Unknown;
        default: return TEntryKind::Other;
    }
}

TFileId IdOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

TEntryStatus StatusOf(const struct stat& st) {
    TEntryStatus out;
    out.Kind = KindOfMode(st.st_mode);
    out.Size = static_cast<std::uint64_t>(st.st_size);
    out.OwnerId = st.st_uid;
    out.Id = IdOf(st);
    out.ModifiedTime = st.st_mtim.tv_sec;
    out.GroupId = st.st_gid;
    out.Mode = st.st_mode & 07777;
    return out;
}

std::int64_t Nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

TFileVersion VersionOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size), Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

// A broken lease is told by SIGIO, which would end the program: the scan
// asks whether a writer waits instead, so the signal is ignored, unless the
// program gave it a handler of its own.
void IgnoreLeaseBreakSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO))
            signal(SIGIO, SIG_IGN);
    });
}

std::string Join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Opens `name` of the folder `dirFd` (AT_FDCWD: a path) for reading without
// moving its access time, where the process may ask that (it owns the file,
// or holds CAP_FOWNER); otherwise as a plain open. Reading a tree, a scan that
// changes nothing leaves no trace.
int OpenForReading(int dirFd, const char* name, int flags) {
    int fd = openat(dirFd, name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(dirFd, name, flags);
    return fd;
}

// The path by which a process reaches its own open descriptor.
std::string DescriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

class TPosixFile : public TFile {
public:
    TPosixFile(int fd, const struct stat& st, std::string path)
        : Fd_(fd), Status_(StatusOf(st)), Path_(std::move(path)) {}
    ~TPosixFile() override {
        if (Fd_ >= 0) close(Fd_);
    }
    int Fd() const { return Fd_; }
    const TEntryStatus& Status() const override { return Status_; }
    const std::string& Path() const override { return Path_; }

    std::size_t Read(char* buffer, std::size_t size) override {
        for (;;) {
            ssize_t n = read(Fd_, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) Throw(errno, Path_);
        }
    }
    std::size_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = pread(Fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                Throw(errno, Path_);
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }
    std::unique_ptr<TFileView> Map() override {
        if (Fd_ < 0 || Status_.Size != static_cast<std::size_t>(Status_.Size)) return nullptr;
        return MapFileForReading(Fd_, static_cast<std::size_t>(Status_.Size));
    }
    void Close() override {
        int fd = Fd_;
        Fd_ = -1;
        if (close(fd) != 0 && errno != EINTR) Throw(errno, Path_);
    }
    TResult SetAttributes(TAttributes attributes) override {
        struct stat st;
        if (fstat(Fd_, &st) != 0) return Failure(errno);
        const mode_t old = st.st_mode & 07777;
        const mode_t mode = attributes == TAttributes::ArchiveOnly
                                ? (old | S_IWUSR)
                                : (old & ~mode_t{S_IWUSR | S_IWGRP | S_IWOTH});
        // Most files already have the wanted mode: leave their change time alone.
        if (mode == old) return {};
        return fchmod(Fd_, mode) == 0 ? TResult{} : Failure(errno);
    }
    TResult ReadVersion(TFileVersion& out) override {
        struct stat st;
        if (fstat(Fd_, &st) != 0) return Failure(errno);
        out = VersionOf(st);
        return {};
    }
    // A read lease: an open for writing (or a truncation) by another program
    // waits until this descriptor lets the lease go or is closed, and the
    // lease reads as broken meanwhile. Renames do not break it: the
    // identity check before the replace covers those.
    void HoldOffWriters() override {
        IgnoreLeaseBreakSignal();
        Leased_ = fcntl(Fd_, F_SETLEASE, F_RDLCK) == 0;
    }
    bool WriterWaiting() override { return Leased_ && fcntl(Fd_, F_GETLEASE) != F_RDLCK; }
    TResult Lock() override {
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        for (;;) {
            if (flock(Fd_, LOCK_EX | LOCK_NB) == 0) return {};
            // File systems without locks: nothing to coordinate with.
            if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) return {};
            if (errno != EWOULDBLOCK && errno != EINTR) return Failure(errno);
            if (std::chrono::steady_clock::now() >= deadline) return Failure(EWOULDBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // rename() replaces the name of an open file: the descriptor and its lock stay.
    void ReleaseForReplace() override {}

private:
    int Fd_;
    TEntryStatus Status_;
    std::string Path_;
    bool Leased_ = false;
};

// Writes all of `data` to `fd`, going on after interruptions. Throws EInOutError.
void WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            Throw(errno, path, true);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

int RenameAtNoReplace(int fromDir, const char* from, int toDir, const char* to);

// Calls `make` with fresh temporary names (kTempPrefix, a random number,
// kTempSuffix) until it does not fail with EEXIST, a hundred times at most.
// Returns the errno of the last call (0: made) and the name in `name`.
int WithTempName(std::string& name, const std::function<int(const std::string&)>& make) {
    std::random_device random;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        name = kTempPrefix + std::to_string(random()) + kTempSuffix;
        error = make(name);
    }
    return error;
}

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
    TPosixTempFile(int dirFd, int fd, std::string name, std::string path)
        : DirFd_(dirFd), Fd_(fd), Name_(std::move(name)), Path_(std::move(path)) {}
    ~TPosixTempFile() override { Discard(); }

    // Zeros are not written but left as holes, so a sparse source stays
    // sparse when it is cut back: a hole of the original never takes more
    // room in the new file than it did there. The data is looked at in its
    // pieces between the file's block boundaries; a piece of zeros is
    // skipped, the pieces between are written in one go. KeepAs gives the
    // file its whole size when it ends in a hole.
    void Write(const char* data, std::size_t size) override {
        auto piece = [&](std::size_t i) { return std::min(size - i, kHoleBlock - (Size_ + i) % kHoleBlock); };
        std::size_t i = 0;
        while (i < size) {
            std::size_t j = i;
            while (j < size && !AllZeros(data + j, piece(j))) j += piece(j);
            if (j > i) WriteAllAt(Fd_, data + i, j - i, Size_ + i, Path_);
            while (j < size && AllZeros(data + j, piece(j))) j += piece(j);
            i = j;
        }
        Size_ += size;
    }
    void CopyOwnerAndMode(TFile& from, bool readOnly) override {
        struct stat source;
        if (fstat(static_cast<TPosixFile&>(from).Fd(), &source) != 0) Throw(errno, from.Path());
        // Only root may give a file away; anybody may pass it to one of their own groups.
        if (fchown(Fd_, source.st_uid, source.st_gid) != 0) {
            if (fchown(Fd_, static_cast<uid_t>(-1), source.st_gid) != 0) {
                // Keeps the owner's group of the folder: the mode below still applies.
            }
        }
        mode_t mode = source.st_mode & 07777;
        if (readOnly) mode &= ~mode_t{S_IWUSR | S_IWGRP | S_IWOTH};
        // After the owner: changing the owner clears the set-id bits.
        if (fchmod(Fd_, mode) != 0) Throw(errno, Path_, true);
    }
    void KeepAs(const std::string& name) override {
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
    bool ReplaceIf(const std::string& name, const TFileId& expected,
                   const std::function<bool(bool renamed)>& stillWanted) override {
        try {
            Complete();
            if (!stillWanted(false)) return Discarded();
            if (expected == TFileId{}) {
                // The name must be free: a file that took it meanwhile stays.
                const int error = RenameAtNoReplace(DirFd_, Name_.c_str(), DirFd_, name.c_str());
                if (error == EEXIST) return Discarded();
                if (error != 0) Throw(error, Path_, true);
                Name_.clear();
                return Kept();
            }
            // The two names change places in one step; what stood at `name`
            // is then looked at under the temporary name and, when it is not
            // the file expected, put back.
            if (renameat2(DirFd_, Name_.c_str(), DirFd_, name.c_str(), RENAME_EXCHANGE) == 0) {
                if (HoldsFile(Name_, expected) && stillWanted(true)) {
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
            if (!HoldsFile(name, expected)) return Discarded();
            if (renameat(DirFd_, Name_.c_str(), DirFd_, name.c_str()) != 0) Throw(errno, Path_, true);
            Name_.clear();
            return Kept();
        } catch (...) {
            Discard();
            throw;
        }
    }
    void Discard() override {
        if (Fd_ < 0) return;
        // Only this file's own name goes: another that took it is left.
        struct stat own;
        if (!Kept_ && !Name_.empty() && fstat(Fd_, &own) == 0 && HoldsFile(Name_, IdOf(own)))
            unlinkat(DirFd_, Name_.c_str(), 0);
        close(Fd_);
        Fd_ = -1;
    }

private:
    // The whole file on stable storage, under a temporary name.
    void Complete() {
        if (ftruncate(Fd_, static_cast<off_t>(Size_)) != 0) Throw(errno, Path_, true);
        if (fsync(Fd_) != 0) Throw(errno, Path_, true);
        if (Name_.empty()) LinkUnnamed();
    }
    bool HoldsFile(const std::string& name, const TFileId& id) const {
        struct stat st;
        return fstatat(DirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IdOf(st) == id;
    }
    // The file stands at its name now.
    bool Kept() {
        Kept_ = true;
        close(Fd_);
        Fd_ = -1;
        fsync(DirFd_);  // the rename itself reaches the disk; a failure here loses nothing
        return true;
    }
    bool Discarded() {
        Discard();
        return false;
    }

    // Gives an O_TMPFILE file a unique temporary name in its folder.
    void LinkUnnamed() {
        std::string name;
        const int error = WithTempName(name, [&](const std::string& candidate) {
            return linkat(AT_FDCWD, DescriptorPath(Fd_).c_str(), DirFd_, candidate.c_str(),
                          AT_SYMLINK_FOLLOW) == 0
                       ? 0
                       : errno;
        });
        if (error != 0) Throw(error, Path_, true);
        Name_ = name;
    }

    int DirFd_;  // not owned: the folder outlives the files made in it
    int Fd_;
    std::uint64_t Size_ = 0;  // the bytes written, holes included
    std::string Name_;        // "" while unnamed
    std::string Path_;
    bool Kept_ = false;
};

class TPosixAppendFile : public TAppendFile {
public:
    TPosixAppendFile(int fd, std::string path) : Fd_(fd), Path_(std::move(path)) {}
    ~TPosixAppendFile() override { close(Fd_); }
    void Write(const char* data, std::size_t size) override { WriteAll(Fd_, data, size, Path_); }
    void Sync() override {
        if (fsync(Fd_) != 0) Throw(errno, Path_, true);
    }
    void Lock() override {
        while (flock(Fd_, LOCK_EX) != 0) {
            // File systems without locks: nothing to coordinate with.
            if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) return;
            if (errno != EINTR) Throw(errno, Path_);
        }
    }
    void Unlock() override { flock(Fd_, LOCK_UN); }
    void Close() override {}

private:
    int Fd_;
    std::string Path_;
};

// Renames without replacing, between two folders of one file system; where
// the file system has no RENAME_NOREPLACE, link() refuses an existing target too.
int RenameAtNoReplace(int fromDir, const char* from, int toDir, const char* to) {
    if (renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (linkat(fromDir, from, toDir, to, 0) != 0) return errno;
    if (unlinkat(fromDir, from, 0) != 0) {
        int error = errno;
        unlinkat(toDir, to, 0);
        return error;
    }
    return 0;
}

// Copies the open file `fd` (status `st`) to a new file `name` in `dirFd`,
// with its owner, group, mode and times, and writes it to stable storage.
// Returns 0 or the errno of the failure (the new file then removed).
int CopyFileTo(int fd, const struct stat& st, int dirFd, const std::string& name) {
    int out = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return errno;
    int error = 0;
    std::vector<char> buffer(64 * 1024);
    for (off_t offset = 0; error == 0;) {
        ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno != EINTR) error = errno;
            continue;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n && error == 0;) {
            ssize_t w = write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno != EINTR) error = errno;
                continue;
            }
            done += w;
        }
        offset += n;
    }
    if (error == 0) {
        // The owner first: changing it clears the set-id bits the mode restores.
        if (fchown(out, st.st_uid, st.st_gid) != 0 && fchown(out, static_cast<uid_t>(-1), st.st_gid) != 0) {
            // Not allowed to give the copy away: it stays the mover's.
        }
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (fchmod(out, st.st_mode & 07777) != 0 || futimens(out, times) != 0 || fsync(out) != 0)
            error = errno;
    }
    close(out);
    if (error != 0) unlinkat(dirFd, name.c_str(), 0);
    return error;
}

class TPosixFolder : public TFolder {
public:
    TPosixFolder(int fd, const struct stat& st, std::string path)
        : Fd_(fd), Id_(IdOf(st)), Path_(std::move(path)) {}
    ~TPosixFolder() override { close(Fd_); }

    const std::string& Path() const override { return Path_; }
    TFileId Id() const override { return Id_; }

    TResult List(std::vector<TDirEntry>& entries) override {
        // Read from the folder's own descriptor (no second one, no stream: a
        // walk lists thousands of folders); a lock keeps two listings of the
        // folder from sharing its position.
        std::lock_guard<std::mutex> lock(ListMutex_);
        if (Listed_ && lseek(Fd_, 0, SEEK_SET) < 0) return Failure(errno);
        Listed_ = true;
        alignas(dirent64) char buffer[32 * 1024];
        for (;;) {
            const ssize_t n = getdents64(Fd_, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Failure(errno);
            }
            if (n == 0) return {};
            for (ssize_t at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
                entries.push_back({name, KindOfDirentType(entry->d_type)});
            }
        }
    }

    TResult Status(const std::string& name, TEntryStatus& out) override {
        struct stat st;
        if (fstatat(Fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Failure(errno);
        out = StatusOf(st);
        return {};
    }

    std::unique_ptr<TFolder> OpenFolder(const std::string& name, const std::string& path,
                                        TResult& why) override {
        return OpenAt(Fd_, name.c_str(), path, why);
    }
    std::unique_ptr<TFolder> OpenParent(const std::string& path, TResult& why) override {
        return OpenAt(Fd_, "..", path, why);
    }

    std::unique_ptr<TFile> OpenFile(const std::string& name, const TFileId& expected) override {
        const std::string path = Join(Path_, name);
        // Never through a link, never blocking on a FIFO that took the file's place.
        int fd = OpenForReading(Fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            if (errno == ENOENT || errno == ELOOP) return nullptr;  // gone, or a link now
            Throw(errno, path);
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int error = errno;
            close(fd);
            Throw(error, path);
        }
        if (!S_ISREG(st.st_mode) || !(IdOf(st) == expected)) {
            close(fd);
            return nullptr;
        }
        // Reads block again; O_NOATIME stays.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return std::make_unique<TPosixFile>(fd, st, path);
    }

    TResult RemoveFile(const std::string& name, const TFile& file) override {
        struct stat st;
        if (fstatat(Fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Failure(errno);
        if (!(IdOf(st) == file.Status().Id)) return Failure(ENOENT);
        return unlinkat(Fd_, name.c_str(), 0) == 0 ? TResult{} : Failure(errno);
    }

    TResult RenameNoReplace(const std::string& from, const std::string& to) override {
        if (renameat2(Fd_, from.c_str(), Fd_, to.c_str(), RENAME_NOREPLACE) == 0) return {};
        if (errno != EINVAL && errno != ENOSYS) return Failure(errno);
        // File systems without RENAME_NOREPLACE: link() fails on any existing target too.
        if (linkat(Fd_, from.c_str(), Fd_, to.c_str(), 0) != 0) return Failure(errno);
        if (unlinkat(Fd_, from.c_str(), 0) != 0) {
            int error = errno;
            unlinkat(Fd_, to.c_str(), 0);
            return Failure(error);
        }
        return {};
    }

    TResult LinkNoReplace(const TFile& file, const std::string& name) override {
        const int fd = static_cast<const TPosixFile&>(file).Fd();
        // Links the very file that is open, whatever its name points to now.
        if (linkat(AT_FDCWD, DescriptorPath(fd).c_str(), Fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return {};
        if (errno != ENOENT) return Failure(errno);
        // Without /proc: the empty path names the descriptor itself (root only).
        if (linkat(fd, "", Fd_, name.c_str(), AT_EMPTY_PATH) == 0) return {};
        return Failure(errno == ENOENT ? EPERM : errno);
    }

    std::unique_ptr<TTempFile> CreateTempFile() override {
        const std::string path = Join(Path_, kTempPrefix + std::string("XXXXXX") + kTempSuffix);
        // Unnamed until it is kept: a crash leaves nothing behind.
        int fd = openat(Fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Held while it lives, so that no other scan takes it for abandoned
            // once it has a name.
            flock(fd, LOCK_EX | LOCK_NB);
            return std::make_unique<TPosixTempFile>(Fd_, fd, "", path);
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Throw(errno, path, true);
        std::string name;
        const int error = WithTempName(name, [&](const std::string& candidate) {
            fd = openat(Fd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            return fd >= 0 ? 0 : errno;
        });
        if (error != 0) Throw(error, path, true);
        // Held while it lives, so that no other scan takes it for abandoned.
        flock(fd, LOCK_EX | LOCK_NB);
        return std::make_unique<TPosixTempFile>(Fd_, fd, name, Join(Path_, name));
    }

    bool RemoveAbandonedTempFile(const std::string& name, const TFileId& expected) override {
        int fd = openat(Fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return false;
        struct stat st;
        bool removed = false;
        // A temporary file that is being written is held under a lock.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && IdOf(st) == expected &&
            flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat now;
            removed = fstatat(Fd_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && IdOf(now) == expected &&
                      unlinkat(Fd_, name.c_str(), 0) == 0;
        }
        close(fd);
        return removed;
    }

    std::unique_ptr<TFile> Prefetch(const std::string& name, const TFileId& expected,
                                    std::uint64_t size) override {
        try {
            std::unique_ptr<TFile> file = OpenFile(name, expected);
            if (!file) return nullptr;
            // Read, not merely advised: the read-ahead thread waits for the
            // disk so that the check does not, and the pages stay cached.
            char buffer[16 * 1024];
            for (std::uint64_t done = 0; done < size;) {
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - done));
                const std::size_t n = file->ReadAt(done, buffer, want);
                if (n == 0) break;
                done += n;
            }
            return file;
        } catch (const EInOutError&) {
            return nullptr;  // the check opens it itself and reports the failure
        }
    }

    TResult CanCreateFiles() override {
        return faccessat(Fd_, ".", W_OK | X_OK, AT_EACCESS) == 0 ? TResult{} : Failure(errno, true);
    }

    std::unique_ptr<TFolder> MakeFolder(const std::string& name, const std::string& path,
                                        TResult& why) override {
        why = {};
        if (mkdirat(Fd_, name.c_str(), 0700) != 0 && errno != EEXIST) {
            why = Failure(errno, true);
            return nullptr;
        }
        std::unique_ptr<TFolder> folder = OpenAt(Fd_, name.c_str(), path, why);
        if (!folder && why.Ok()) why = Failure(ENOTDIR);  // a link or a file stands there
        return folder;
    }

    TResult Ownership(const std::string& name, TOwnership& out) override {
        struct stat st;
        if ((name.empty() ? fstat(Fd_, &st) : fstatat(Fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)) != 0)
            return Failure(errno);
        out.OwnedByUser = st.st_uid == geteuid();
        out.OwnedBySystem = st.st_uid == 0;
        out.OthersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        out.Sticky = (st.st_mode & S_ISVTX) != 0;
        return {};
    }

    std::unique_ptr<TAppendFile> OpenForAppend(const std::string& name) override {
        const std::string path = Join(Path_, name);
        int fd = openat(Fd_, name.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0) Throw(errno, path, true);
        struct stat st;
        // The error number of a failed fstat, before close can change it; st
        // holds nothing then.
        const int error = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
        if (error != 0) {
            close(fd);
            Throw(error, path, true);
        }
        return std::make_unique<TPosixAppendFile>(fd, path);
    }

    TResult MoveToFolder(const std::string& name, const TFile& file, TFolder& target,
                         const std::string& targetName) override {
        const int toFd = static_cast<TPosixFolder&>(target).Fd_;
        struct stat st;
        if (fstatat(Fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Failure(errno);
        if (!(IdOf(st) == file.Status().Id)) return Failure(ENOENT);
        int error = RenameAtNoReplace(Fd_, name.c_str(), toFd, targetName.c_str());
        if (error == 0) {
            fsync(toFd);
            return {};
        }
        if (error != EXDEV) return Failure(error);
        // Another file system: a whole copy under a temporary name first.
        const int fd = static_cast<const TPosixFile&>(file).Fd();
        if (fstat(fd, &st) != 0) return Failure(errno);
        std::string temp;
        error = WithTempName(
            temp, [&](const std::string& candidate) { return CopyFileTo(fd, st, toFd, candidate); });
        if (error != 0) return Failure(error, true);
        if ((error = RenameAtNoReplace(toFd, temp.c_str(), toFd, targetName.c_str())) != 0) {
            unlinkat(toFd, temp.c_str(), 0);
            return Failure(error, true);
        }
        fsync(toFd);
        // The copy is whole and named: only now does the original go.
        struct stat now;
        if (fstatat(Fd_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !(IdOf(now) == IdOf(st)))
            error = ENOENT;
        else if (unlinkat(Fd_, name.c_str(), 0) != 0)
            error = errno;
        if (error != 0) {
            unlinkat(toFd, targetName.c_str(), 0);
            return Failure(error);
        }
        return {};
    }

    static std::unique_ptr<TFolder> OpenAt(int dirFd, const char* name, const std::string& path,
                                           TResult& why) {
        why = {};
        int fd = OpenForReading(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Gone, or a link or something else now: not a folder to walk, and no error.
            if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) why = Failure(errno);
            return nullptr;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            why = Failure(errno);
            close(fd);
            return nullptr;
        }
        return std::make_unique<TPosixFolder>(fd, st, path);
    }

private:
    int Fd_;
    TFileId Id_;
    std::string Path_;
    std::mutex ListMutex_;
    bool Listed_ = false;  // the descriptor's position has moved
};

}  // namespace

std::unique_ptr<TFolder> TPosixPlatform::OpenFolder(const std::string& path, TResult& why) {
    why = {};
    // The starting folder may be reached through a link; nothing below it is.
    int fd = OpenForReading(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        why = Failure(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return std::make_unique<TPosixFolder>(fd, st, path);
}

int TPosixPlatform::LookupAccount(std::uint32_t ownerId, const std::string&, TAccount& out) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    passwd entry;
    passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(ownerId, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found) return 203;
    // Local accounts belong to this machine: its name is their domain.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) out.Domain = host;
    out.Name = entry.pw_name;
    // The full name is the first comma-separated field of the GECOS entry.
    const char* gecos = entry.pw_gecos ? entry.pw_gecos : "";
    out.FullName.assign(gecos, std::strcspn(gecos, ","));
    return 0;
}

std::string TPosixPlatform::ErrorText(const TResult& result) {
    if (result.SysError != 0) return std::strerror(result.SysError);
    // A bare code stands for the errno value mapped onto it.
    switch (result.Code) {
        case 2: return std::strerror(ENOENT);
        case 3: return std::strerror(ENAMETOOLONG);
        case 4: return std::strerror(EMFILE);
        case 5: return std::strerror(EACCES);
        case 19: return std::strerror(EROFS);
        case 29:
        case 30: return std::strerror(EIO);
        case 32: return std::strerror(EBUSY);
        case 80: return std::strerror(EEXIST);
        case 101: return std::strerror(ENOSPC);
        default:
            return result.Code > 10000 ? std::strerror(result.Code - 10000)
                                       : "I/O error " + std::to_string(result.Code);
    }
}

std::int64_t TPosixPlatform::Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::size_t TPosixPlatform::OpenFolderLimit() {
    // A quarter of the descriptors the process may open, leaving the rest for
    // the files the checks open and for the program's own.
    rlimit limit{};
    std::size_t cap = 256;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        cap = static_cast<std::size_t>(limit.rlim_cur) / 4;
    return std::clamp<std::size_t>(cap, 2, 256);
}

std::vector<std::uint64_t> PseudoFileSystemsIn(const std::string& mountInfo) {
    // The kernel's views of itself: no user keeps files there, and walking
    // them costs time and errors.
    static const char* const kPseudo[] = {"proc",    "sysfs",    "devtmpfs", "devpts",     "cgroup",
                                          "cgroup2", "debugfs",  "tracefs",  "securityfs", "pstore",
                                          "bpf",     "configfs", "fusectl",  "mqueue",     "hugetlbfs"};
    std::vector<std::uint64_t> devices;
    std::size_t begin = 0;
    while (begin < mountInfo.size()) {
        std::size_t end = mountInfo.find('\n', begin);
        if (end == std::string::npos) end = mountInfo.size();
        // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the
        // device is the third field, the type the first after " - ".
        const std::string line = mountInfo.substr(begin, end - begin);
        begin = end + 1;
        unsigned major = 0, minor = 0;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || std::sscanf(line.c_str(), "%*s %*s %u:%u", &major, &minor) != 2)
            continue;
        const std::size_t typeEnd = line.find(' ', dash + 3);
        const std::string type =
            line.substr(dash + 3, typeEnd == std::string::npos ? std::string::npos : typeEnd - dash - 3);
        for (const char* pseudo : kPseudo)
            if (type == pseudo) devices.push_back(static_cast<std::uint64_t>(makedev(major, minor)));
    }
    return devices;
}

std::vector<std::uint64_t> TPosixPlatform::PseudoFileSystems() {
    std::string text;
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[16 * 1024];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return PseudoFileSystemsIn(text);
}

TPlatform& DefaultPlatform() {
    static TPosixPlatform platform;
    return platform;
}

std::uint64_t ThreadWaits() {
#ifdef RUSAGE_THREAD
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) return static_cast<std::uint64_t>(usage.ru_nvcsw);
#endif
    return 0;
}

}  // namespace vantrel
