// POSIX files opened for reading and for appending.
#include "platform/posix/PosixFileView.h"
#include "platform/posix/PosixObjects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::posix {

std::size_t TPosixFile::Read(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = read(Fd_.Get(), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) Throw(errno, Path_);
    }
}

std::size_t TPosixFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pread(Fd_.Get(), buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            Throw(errno, Path_);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        // Short of what was asked at the size the file was opened with: its
        // end, without one more read to be told so. A file that has grown
        // since is read on.
        if (done < size && offset + done >= Status_.Size) break;
    }
    return done;
}

std::unique_ptr<TFileView> TPosixFile::Map() {
    if (!Fd_.Valid() || Status_.Size != static_cast<std::size_t>(Status_.Size)) return nullptr;
    return MapFileForReading(Fd_.Get(), static_cast<std::size_t>(Status_.Size));
}

void TPosixFile::Close() {
    if (close(Fd_.Release()) != 0 && errno != EINTR) Throw(errno, Path_);
}

TResult TPosixFile::SetAttributes(TAttributes attributes) {
    // The mode as the open read it, or as this object last set it.
    const mode_t old = Mode_;
    const mode_t mode = attributes == TAttributes::ArchiveOnly ? (old | S_IWUSR)
                                                               : (old & ~mode_t{S_IWUSR | S_IWGRP | S_IWOTH});
    // Most files already have the wanted mode: leave their change time alone.
    if (mode == old) return {};
    if (fchmod(Fd_.Get(), mode) != 0) return Failure(errno);
    Mode_ = mode;
    return {};
}

TResult TPosixFile::ReadVersion(TFileVersion& out) {
    struct stat st;
    if (fstat(Fd_.Get(), &st) != 0) return Failure(errno);
    out = VersionOf(st);
    return {};
}

namespace {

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

class TPosixAppendFile : public TAppendFile {
public:
    TPosixAppendFile(TFd fd, std::string path) : Fd_(std::move(fd)), Path_(std::move(path)) {}
    void Write(const char* data, std::size_t size) override { WriteAll(Fd_.Get(), data, size, Path_); }
    void Sync() override {
        if (fsync(Fd_.Get()) != 0) Throw(errno, Path_, true);
    }
    std::uint64_t Size() override {
        struct stat st;
        if (fstat(Fd_.Get(), &st) != 0) Throw(errno, Path_);
        return static_cast<std::uint64_t>(st.st_size);
    }
    void Lock() override { WaitForLock(Fd_.Get(), Path_); }
    void Unlock() override { posix::Unlock(Fd_.Get()); }
    void Close() override {}

private:
    TFd Fd_;
    std::string Path_;
};

}  // namespace

std::unique_ptr<TAppendFile> TPosixFolder::OpenForAppend(const std::string& name) {
    const std::string path = Join(Path_, name);
    TFd fd(openat(Fd_.Get(), name.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd.Valid()) Throw(errno, path, true);
    struct stat st;
    // st holds nothing after a failed fstat.
    if (fstat(fd.Get(), &st) != 0) Throw(errno, path, true);
    if (!S_ISREG(st.st_mode)) Throw(EINVAL, path, true);
    return std::make_unique<TPosixAppendFile>(std::move(fd), path);
}

}  // namespace vantrel::posix
