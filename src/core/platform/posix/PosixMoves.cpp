// POSIX entries removed, renamed, linked and moved between folders, always
// checked to be the file that is open, never replacing what stands at a name.
#include "platform/posix/PosixObjects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vantrel::posix {

// Where the file system has no RENAME_NOREPLACE, link() refuses an existing
// target too.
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

namespace {

// Copies the bytes of `from` to `to` (at its position). Returns 0 or the errno of the failure.
int CopyBytes(int from, int to) {
    std::vector<char> buffer(64 * 1024);
    for (off_t offset = 0;;) {
        ssize_t n = pread(from, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
        offset += n;
    }
}

// Gives `fd` the owner, group, mode and times of `st` (the owner where the
// process may) and writes it to stable storage. Returns 0 or the errno.
int CopyOwnerModeAndTimes(int fd, const struct stat& st) {
    // The owner first: changing it clears the set-id bits the mode restores.
    if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // Not allowed to give the copy away: it stays the mover's.
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (fchmod(fd, st.st_mode & 07777) != 0 || futimens(fd, times) != 0 || fsync(fd) != 0) return errno;
    return 0;
}

// Copies the open file `fd` (status `st`) to a new file `name` in `dirFd`,
// with its owner, group, mode and times, and writes it to stable storage.
// Returns 0 or the errno of the failure (the new file then removed).
int CopyFileTo(int fd, const struct stat& st, int dirFd, const std::string& name) {
    int error = 0;
    {
        const TFd out(
            openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.Valid()) return errno;
        error = CopyBytes(fd, out.Get());
        if (error == 0) error = CopyOwnerModeAndTimes(out.Get(), st);
    }
    if (error != 0) unlinkat(dirFd, name.c_str(), 0);
    return error;
}

// Moves `name` of `fromFd`, the file open as `fd`, to `targetName` of `toFd`
// on another file system: a whole copy under a temporary name first, named,
// and only then the original removed; a failure removes the copy.
TResult CopyThenRemove(int fromFd, const std::string& name, int fd, int toFd, const std::string& targetName) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Failure(errno);
    std::string temp;
    int error =
        WithTempName(temp, [&](const std::string& candidate) { return CopyFileTo(fd, st, toFd, candidate); });
    if (error != 0) return Failure(error, true);
    if ((error = RenameAtNoReplace(toFd, temp.c_str(), toFd, targetName.c_str())) != 0) {
        unlinkat(toFd, temp.c_str(), 0);
        return Failure(error, true);
    }
    fsync(toFd);
    // The copy is whole and named: only now does the original go.
    if (CheckHolds(fromFd, name, IdOf(st)) != 0)
        error = ENOENT;
    else if (unlinkat(fromFd, name.c_str(), 0) != 0)
        error = errno;
    if (error != 0) unlinkat(toFd, targetName.c_str(), 0);
    return Failure(error);
}

}  // namespace

TResult TPosixFolder::RemoveFile(const std::string& name, const TFile& file) {
    if (int error = CheckHolds(Fd_.Get(), name, file.Status().Id)) return Failure(error);
    return unlinkat(Fd_.Get(), name.c_str(), 0) == 0 ? TResult{} : Failure(errno);
}

TResult TPosixFolder::RenameNoReplace(const std::string& from, const std::string& to) {
    return Failure(RenameAtNoReplace(Fd_.Get(), from.c_str(), Fd_.Get(), to.c_str()));
}

TResult TPosixFolder::LinkNoReplace(const TFile& file, const std::string& name) {
    const int fd = static_cast<const TPosixFile&>(file).Fd();
    // Links the very file that is open, whatever its name points to now.
    if (linkat(AT_FDCWD, DescriptorPath(fd).c_str(), Fd_.Get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return {};
    if (errno != ENOENT) return Failure(errno);
    // Without /proc: the empty path names the descriptor itself (root only).
    if (linkat(fd, "", Fd_.Get(), name.c_str(), AT_EMPTY_PATH) == 0) return {};
    return Failure(errno == ENOENT ? EPERM : errno);
}

TResult TPosixFolder::MoveToFolder(const std::string& name, const TFile& file, TFolder& target,
                                   const std::string& targetName) {
    const int toFd = static_cast<TPosixFolder&>(target).Fd();
    if (int error = CheckHolds(Fd_.Get(), name, file.Status().Id)) return Failure(error);
    const int error = RenameAtNoReplace(Fd_.Get(), name.c_str(), toFd, targetName.c_str());
    if (error == 0) {
        fsync(toFd);
        return {};
    }
    if (error != EXDEV) return Failure(error);
    return CopyThenRemove(Fd_.Get(), name, static_cast<const TPosixFile&>(file).Fd(), toFd, targetName);
}

}  // namespace vantrel::posix
