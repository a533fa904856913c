// POSIX implementation of the file services: directory listing relative to an
// open directory, no link ever followed below the starting directory.
#include "PosixPlatform.h"

#include "Errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantrel {

// Maps errno onto the I/O error codes that ErrorText reverses: ENOTDIR also gives 2 and ENFILE 4;
// unlisted values, such as EISDIR or ELOOP, pass through unchanged.
int InOutCodeFromErrno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return 2;
    case ENAMETOOLONG: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EROFS: return 5;
    case ENOSPC:
    case EDQUOT: return 101;
    default: return error;
    }
}

namespace {

[[noreturn]] void ThrowErrno(const std::string& path) {
    // errno is read at the throw, so callers must invoke this right after the failing call.
    throw EInOutError(InOutCodeFromErrno(errno), path);
}

// Links come out as Other, since every caller stats without following them.
TEntryKind KindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return TEntryKind::File;
    if (S_ISDIR(mode)) return TEntryKind::Directory;
    return TEntryKind::Other;
}

TEntryKind KindOfDirentType(unsigned char type) {
    switch (type) {
    case DT_REG: return TEntryKind::File;
    case DT_DIR: return TEntryKind::Directory;
    // Some file systems leave d_type unknown; such entries need a Status call.
    case DT_UNKNOWN: return TEntryKind::Unknown;
    default: return TEntryKind::Other;
    }
}

class TPosixDirectory : public TDirectory {
public:
    // Takes ownership of `fd`, an open directory, and reads its whole listing.
    explicit TPosixDirectory(int fd) : Stream_(fdopendir(fd)) {
        // If fdopendir fails the descriptor is still ours to close; IsOpen then reports false and
        // Entries stays empty. On success the DIR owns the descriptor and closedir releases it.
        if (!Stream_) {
            close(fd);
            return;
        }
        while (dirent* entry = readdir(Stream_)) {
            const char* name = entry->d_name;
            // Skips exactly "." and ".."; other dot names such as ".emacs" are listed.
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            Entries.push_back({name, KindOfDirentType(entry->d_type)});
        }
    }
    ~TPosixDirectory() override {
        if (Stream_) closedir(Stream_);
    }
    bool IsOpen() const { return Stream_ != nullptr; }

    TStatusResult Status(const std::string& name, TEntryStatus& out) override {
        struct stat st;
        // The name is resolved against this directory's own descriptor rather than a path string;
        // ENOENT alone counts as Gone.
        if (fstatat(dirfd(Stream_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? TStatusResult::Gone : TStatusResult::Failed;
        out.Kind = KindOfMode(st.st_mode);
        out.Size = static_cast<std::uint64_t>(st.st_size);
        out.OwnerId = st.st_uid;
        return TStatusResult::Ok;
    }

    std::unique_ptr<TDirectory> OpenSubdirectory(const std::string& name) override {
        // O_NOFOLLOW makes openat fail on a symbolic link and O_DIRECTORY on anything but a
        // directory; both give nullptr.
        int fd = openat(dirfd(Stream_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return nullptr;
        auto child = std::make_unique<TPosixDirectory>(fd);
        // A failed child has already closed fd in its constructor.
        if (!child->IsOpen()) return nullptr;
        return child;
    }

private:
    DIR* Stream_;
};

// Opens an existing regular file without following a link and without blocking
// on a FIFO that took its place.
int OpenRegular(const std::string& path, int access) {
    // O_NONBLOCK lets an open of a FIFO return at once instead of waiting for a writer; the fstat
    // below then rejects it.
    int fd = open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) ThrowErrno(path);
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EACCES;  // a FIFO or device is never opened as a file
    if (error != 0) {
        close(fd);
        throw EInOutError(InOutCodeFromErrno(error), path);
    }
    // Regular files read normally again with blocking restored.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::size_t ReadFully(int fd, char* buffer, std::size_t size, const std::string& path) {
    std::size_t done = 0;
    // Retries EINTR and short reads; it returns fewer than size bytes only at end of file.
    while (done < size) {
        ssize_t n = read(fd, buffer + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(path);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void CloseChecked(int fd, const std::string& path) {
    // An EINTR from close is not reported as a failure, and the close is not retried.
    if (close(fd) != 0 && errno != EINTR) ThrowErrno(path);
}

class TPosixInputFile : public TInputFile {
public:
    TPosixInputFile(int fd, std::string path) : Fd_(fd), Path_(std::move(path)) {}
    ~TPosixInputFile() override {
        if (Fd_ >= 0) close(Fd_);
    }
    std::size_t Read(char* buffer, std::size_t size) override {
        for (;;) {
            // One read per call, possibly short; EINTR is retried and any other failure throws.
            ssize_t n = read(Fd_, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) ThrowErrno(Path_);
        }
    }
    void Close() override {
        int fd = Fd_;
        // Fd_ is cleared before closing, so the destructor never closes it again, even when
        // CloseChecked throws.
        Fd_ = -1;
        CloseChecked(fd, Path_);
    }

private:
    int Fd_;
    std::string Path_;
};

class TPosixOutputFile : public TOutputFile {
public:
    TPosixOutputFile(int fd, std::string path) : Fd_(fd), Path_(std::move(path)) {}
    ~TPosixOutputFile() override {
        if (Fd_ >= 0) close(Fd_);
    }
    void Write(const char* data, std::size_t size) override {
        // write may be partial; the loop advances past what was written until size reaches zero.
        while (size > 0) {
            ssize_t n = write(Fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                ThrowErrno(Path_);
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    void Close() override {
        int fd = Fd_;
        Fd_ = -1;
        CloseChecked(fd, Path_);
    }

private:
    int Fd_;
    std::string Path_;
};

}  // namespace

std::unique_ptr<TDirectory> TPosixPlatform::OpenDirectory(const std::string& path, std::string* whyNot) {
    // Without O_NOFOLLOW the starting directory may be a link; whyNot gets the text of the errno
    // of the last failed call.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        auto directory = std::make_unique<TPosixDirectory>(fd);
        if (directory->IsOpen()) return directory;
    }
    if (whyNot) *whyNot = std::strerror(errno);
    return nullptr;
}

bool TPosixPlatform::LookupAccount(std::uint32_t ownerId, TAccount& out) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1; ERANGE then doubles the buffer until the entry fits.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    passwd entry;
    passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(ownerId, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // getpwuid_r returns 0 with found null when no account has this number.
    if (rc != 0 || !found) return false;
    out.Name = entry.pw_name;
    // The full name is the first comma-separated field of the GECOS entry.
    const char* gecos = entry.pw_gecos ? entry.pw_gecos : "";
    // strcspn stops at the first comma: "Build Robot,,," gives "Build Robot"; a missing GECOS
    // gives an empty FullName.
    out.FullName.assign(gecos, std::strcspn(gecos, ","));
    return true;
}

std::string TPosixPlatform::HostName() {
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps a final zero even if the name is
    // truncated.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

bool TPosixPlatform::SetAttributes(const std::string& path, TAttributes attributes) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // 07777 keeps the set-id and sticky bits: 0644 becomes 0444 for ArchiveReadOnly, and 0444
    // becomes 0644 for ArchiveOnly.
    mode_t mode = st.st_mode & 07777;
    const mode_t old = mode;
    mode = attributes == TAttributes::ArchiveOnly ? (mode | S_IWUSR) : (mode & ~mode_t{S_IWUSR | S_IWGRP | S_IWOTH});
    // Most files already have the wanted mode: leave their inode (and change time) alone.
    if (mode == old) return true;
    if (fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
    // Without /proc the C library cannot change a mode without following links;
    // the entry was a regular file a moment ago, so a plain chmod is the fallback.
    return (errno == EOPNOTSUPP || errno == ENOSYS) && chmod(path.c_str(), mode) == 0;
}

int TPosixPlatform::DeleteFile(const std::string& path) {
    // unlink removes a link itself, never its target, and fails on a directory.
    return unlink(path.c_str()) == 0 ? 0 : InOutCodeFromErrno(errno);
}

bool TPosixPlatform::FileExists(const std::string& path) {
    struct stat st;
    // lstat makes a dangling link count as an existing entry.
    return lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int TPosixPlatform::RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only EINVAL and ENOSYS, where the file system lacks the flag, fall back; any other error is
    // returned as is.
    if (errno != EINVAL && errno != ENOSYS) return InOutCodeFromErrno(errno);
    // File systems without RENAME_NOREPLACE: link() fails on any existing target too.
    if (link(from.c_str(), to.c_str()) != 0) return InOutCodeFromErrno(errno);
    // After link both names exist; if the old name cannot be removed, the new one is removed so
    // from stays the only name.
    if (unlink(from.c_str()) != 0) {
        int error = errno;
        unlink(to.c_str());
        return InOutCodeFromErrno(error);
    }
    return 0;
}

std::size_t TPosixPlatform::ReadHead(const std::string& path, char* buffer, std::size_t size) {
    // The read-write open makes this fail with code 5 when the file cannot be written.
    int fd = OpenRegular(path, O_RDWR);
    std::size_t count;
    try {
        count = ReadFully(fd, buffer, size, path);
    } catch (...) {
        // The descriptor is closed before rethrowing, and the read error is kept rather than any
        // close error.
        close(fd);
        throw;
    }
    CloseChecked(fd, path);
    return count;
}

std::unique_ptr<TInputFile> TPosixPlatform::OpenForReading(const std::string& path) {
    // OpenRegular throws before the object exists, so no half-built file is returned.
    return std::make_unique<TPosixInputFile>(OpenRegular(path, O_RDONLY), path);
}

std::unique_ptr<TOutputFile> TPosixPlatform::CreateFile(const std::string& path) {
    // O_TRUNC empties an existing file and O_NOFOLLOW fails on a link at path; the mode 0666 is
    // reduced by the umask.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) ThrowErrno(path);
    return std::make_unique<TPosixOutputFile>(fd, path);
}

std::unique_ptr<TOutputFile> TPosixPlatform::CreateTempFile(const std::string& besidePath,
                                                            std::string& tempPath) {
    // "src/a.lsp" gives "src/.vantrel-XXXXXX"; a path without a slash uses the current directory.
    std::size_t slash = besidePath.rfind('/');
    std::string name = (slash == std::string::npos ? std::string(".") : besidePath.substr(0, slash)) +
                       "/.vantrel-XXXXXX";
    // mkostemp creates the file exclusively with mode 0600.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) ThrowErrno(besidePath);
    tempPath = name;
    return std::make_unique<TPosixOutputFile>(fd, name);
}

int TPosixPlatform::ReplaceFile(const std::string& from, const std::string& to) {
    // rename replaces an existing target in one step on the same file system.
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : InOutCodeFromErrno(errno);
}

int TPosixPlatform::CopyOwnerAndMode(const std::string& from, const std::string& to) {
    struct stat source;
    // lstat takes a link's own owner and mode, not its target's.
    if (lstat(from.c_str(), &source) != 0) return InOutCodeFromErrno(errno);
    // Changed through a descriptor of the file itself: never through a link
    // that might have taken its place.
    int fd = open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return InOutCodeFromErrno(errno);
    struct stat target;
    int error = 0;
    if (fstat(fd, &target) != 0) {
        error = errno;
    } else if (!S_ISREG(target.st_mode)) {
        // A target that is not a regular file yields EACCES, code 5.
        error = EACCES;
    } else {
        if (target.st_uid != source.st_uid || target.st_gid != source.st_gid) {
            // Only root may give a file away; anybody may pass it to one of their own groups.
            if (fchown(fd, source.st_uid, source.st_gid) != 0) fchown(fd, static_cast<uid_t>(-1), source.st_gid);
        }
        // After the owner: changing the owner clears the set-id bits.
        if (fchmod(fd, source.st_mode & 07777) != 0) error = errno;
    }
    // error holds the fstat or fchmod failure; a failed fchown never reaches it.
    close(fd);
    return error == 0 ? 0 : InOutCodeFromErrno(error);
}

std::string TPosixPlatform::ErrorText(int code) {
    // The codes of the I/O error table stand for the errno values mapped onto them.
    switch (code) {
    case 2: return std::strerror(ENOENT);
    case 3: return std::strerror(ENAMETOOLONG);
    case 4: return std::strerror(EMFILE);
    case 5: return std::strerror(EACCES);
    case 101: return std::strerror(ENOSPC);
    default: return std::strerror(code);
    }
}

TPlatform& DefaultPlatform() {
    // A function-local static is built on the first call, with initialisation the language makes
    // thread-safe, and every call returns that same object.
    static TPosixPlatform platform;
    return platform;
}

}  // namespace vantrel
