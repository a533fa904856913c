// POSIX implementation of the file services: the platform itself and the
// helpers its files share. Everything acts relative to a folder held open, no
// link ever followed below the starting folder (see PosixObjects.h for where
// each part lives).
#include "platform/posix/PosixPlatform.h"

#include "base/Errors.h"
#include "base/Text.h"
#include "platform/posix/PosixObjects.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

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

namespace posix {

TResult Failure(int error, bool writing) {
    return {InOutCodeFromErrno(error, writing), error};
}

[[noreturn]] void Throw(int error, const std::string& path, bool writing) {
    throw EInOutError(InOutCodeFromErrno(error, writing), path, error);
}

namespace {

TEntryKind KindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return TEntryKind::File;
    if (S_ISDIR(mode)) return TEntryKind::Directory;
    return TEntryKind::Other;
}

std::int64_t Nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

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
    out.Version = VersionOf(st);
    return out;
}

TFileVersion VersionOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size), Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

std::string Join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Only a process that owns the file (or holds CAP_FOWNER) may ask for
// O_NOATIME; for others it is a plain open. Reading a tree, a scan that
// changes nothing leaves no trace.
TFd OpenForReading(int dirFd, const char* name, int flags) {
    int fd = openat(dirFd, name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(dirFd, name, flags);
    return TFd(fd);
}

std::string DescriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

int CheckHolds(int dirFd, const std::string& name, const TFileId& id) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return IdOf(st) == id ? 0 : ENOENT;
}

TFd OpenExpectedFile(int dirFd, const std::string& name, const TFileId& expected, struct stat& st,
                     int& error) {
    error = 0;
    TFd fd = OpenForReading(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (!fd.Valid()) {
        if (errno != ENOENT && errno != ELOOP) error = errno;  // else gone, or a link now
        return {};
    }
    if (fstat(fd.Get(), &st) != 0) {
        error = errno;
        return {};
    }
    if (!S_ISREG(st.st_mode) || !(IdOf(st) == expected)) return {};
    return fd;
}

int WithTempName(std::string& name, const std::function<int(const std::string&)>& make) {
    std::random_device random;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        name = kTempPrefix + std::to_string(random()) + kTempSuffix;
        error = make(name);
    }
    return error;
}

}  // namespace posix

using namespace posix;

std::unique_ptr<TFolder> TPosixPlatform::OpenFolder(const std::string& path, TResult& why) {
    why = {};
    // The starting folder may be reached through a link; nothing below it is.
    TFd fd = OpenForReading(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0) {
        why = Failure(errno);
        return nullptr;
    }
    return std::make_unique<TPosixFolder>(std::move(fd), st, path);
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
                                       : TrFormat("I/O error %s", {std::to_string(result.Code)});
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
    const TFd fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return {};
    char buffer[16 * 1024];
    for (ssize_t n; (n = read(fd.Get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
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
