// POSIX folders: opening, listing, status reads, opening files and reading
// them ahead of the checks.
#include "base/Errors.h"
#include "platform/posix/PosixObjects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vantrel::posix {

namespace {

TEntryKind KindOfDirentType(unsigned char type) {
    switch (type) {
        case DT_REG: return TEntryKind::File;
        case DT_DIR: return TEntryKind::Directory;
        case DT_UNKNOWN: return TEntryKind::Unknown;
        default: return TEntryKind::Other;
    }
}

bool IsDots(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Adds the entries of one block that getdents64 filled, "." and ".." left out.
void AddEntries(const char* buffer, ssize_t size, std::vector<TDirEntry>& entries) {
    for (ssize_t at = 0; at < size;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        if (!IsDots(entry->d_name)) entries.push_back({entry->d_name, KindOfDirentType(entry->d_type)});
    }
}

}  // namespace

std::unique_ptr<TFolder> TPosixFolder::OpenAt(int dirFd, const char* name, const std::string& path,
                                              TResult& why) {
    why = {};
    TFd fd = OpenForReading(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd.Valid()) {
        // Gone, or a link or something else now: not a folder to walk, and no error.
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) why = Failure(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) {
        why = Failure(errno);
        return nullptr;
    }
    return std::make_unique<TPosixFolder>(std::move(fd), st, path);
}

TResult TPosixFolder::List(std::vector<TDirEntry>& entries) {
    // Read from the folder's own descriptor (no second one, no stream: a walk
    // lists thousands of folders); a lock keeps two listings of the folder
    // from sharing its position.
    std::lock_guard<std::mutex> lock(ListMutex_);
    if (Listed_ && lseek(Fd_.Get(), 0, SEEK_SET) < 0) return Failure(errno);
    Listed_ = true;
    return ReadListing(entries);
}

TResult TPosixFolder::ReadListing(std::vector<TDirEntry>& entries) {
    alignas(dirent64) char buffer[32 * 1024];
    for (;;) {
        const ssize_t n = getdents64(Fd_.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failure(errno);
        }
        if (n == 0) return {};
        AddEntries(buffer, n, entries);
    }
}

TResult TPosixFolder::Status(const std::string& name, TEntryStatus& out) {
    struct stat st;
    if (fstatat(Fd_.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Failure(errno);
    out = StatusOf(st);
    return {};
}

std::unique_ptr<TFolder> TPosixFolder::OpenFolder(const std::string& name, const std::string& path,
                                                  TResult& why) {
    return OpenAt(Fd_.Get(), name.c_str(), path, why);
}

std::unique_ptr<TFolder> TPosixFolder::OpenParent(const std::string& path, TResult& why) {
    return OpenAt(Fd_.Get(), "..", path, why);
}

std::unique_ptr<TFile> TPosixFolder::OpenFile(const std::string& name, const TFileId& expected) {
    const std::string path = Join(Path_, name);
    struct stat st;
    int error = 0;
    TFd fd = OpenExpectedFile(Fd_.Get(), name, expected, st, error);
    if (error != 0) Throw(error, path);
    if (!fd.Valid()) return nullptr;
    // Reads block again; O_NOATIME stays where the open was granted it (asking
    // for it anew is refused only where it was not).
    if (fcntl(fd.Get(), F_SETFL, O_NOATIME) != 0) fcntl(fd.Get(), F_SETFL, 0);
    return std::make_unique<TPosixFile>(std::move(fd), st, path);
}

std::unique_ptr<TFile> TPosixFolder::Prefetch(const std::string& name, const TFileId& expected,
                                              std::uint64_t size) {
    try {
        std::unique_ptr<TFile> file = OpenFile(name, expected);
        if (!file) return nullptr;
        // Read, not merely advised: the read-ahead thread waits for the disk
        // so that the check does not, and the pages stay cached.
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

TResult TPosixFolder::CanCreateFiles() {
    return faccessat(Fd_.Get(), ".", W_OK | X_OK, AT_EACCESS) == 0 ? TResult{} : Failure(errno, true);
}

std::unique_ptr<TFolder> TPosixFolder::MakeFolder(const std::string& name, const std::string& path,
                                                  TResult& why) {
    why = {};
    if (mkdirat(Fd_.Get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        why = Failure(errno, true);
        return nullptr;
    }
    std::unique_ptr<TFolder> folder = OpenAt(Fd_.Get(), name.c_str(), path, why);
    if (!folder && why.Ok()) why = Failure(ENOTDIR);  // a link or a file stands there
    return folder;
}

}  // namespace vantrel::posix

namespace vantrel {

int FolderDescriptor(const TFolder& folder) {
    const auto* posix = dynamic_cast<const posix::TPosixFolder*>(&folder);
    return posix ? posix->Fd() : -1;
}

}  // namespace vantrel
