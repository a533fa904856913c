// POSIX accounts and ownership: the account behind an owner number, and who
// besides the user could change an entry.
#include "platform/posix/PosixObjects.h"
#include "platform/posix/PosixPlatform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel {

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

namespace posix {

TResult TPosixFolder::Ownership(const std::string& name, TOwnership& out) {
    struct stat st;
    if ((name.empty() ? fstat(Fd_.Get(), &st) : fstatat(Fd_.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW)) !=
        0)
        return Failure(errno);
    out.OwnedByUser = st.st_uid == geteuid();
    out.OwnedBySystem = st.st_uid == 0;
    out.OthersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    out.Sticky = (st.st_mode & S_ISVTX) != 0;
    return {};
}

}  // namespace posix

}  // namespace vantrel
