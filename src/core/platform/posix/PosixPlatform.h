// The file services on POSIX systems (Linux).
#pragma once

#include "platform/Platform.h"

namespace vantrel {

/// The I/O error code of an errno value: ENOENT, ENOTDIR -> 2; ENAMETOOLONG,
/// ELOOP -> 3; EMFILE, ENFILE -> 4; EACCES, EPERM -> 5; ENOSPC, EDQUOT -> 101;
/// EROFS -> 19; EIO -> 29 writing, 30 reading; ETXTBSY, EBUSY, EWOULDBLOCK ->
/// 32; EEXIST -> 80; anything else 10000 + the errno value.
int InOutCodeFromErrno(int error, bool writing = false);

class TPosixPlatform : public TPlatform {
public:
    std::unique_ptr<TFolder> OpenFolder(const std::string& path, TResult& why) override;
    int LookupAccount(std::uint32_t ownerId, const std::string& path, TAccount& out) override;
    std::string ErrorText(const TResult& result) override;
    std::int64_t Now() override;
    std::size_t OpenFolderLimit() override;
    std::vector<std::uint64_t> PseudoFileSystems() override;
};

/// The descriptor a folder of this platform is open on (owned by the
/// folder), or -1 for a folder of another platform.
int FolderDescriptor(const TFolder& folder);

/// The devices of the pseudo file systems mounted in a mount table of
/// /proc/self/mountinfo's form.
std::vector<std::uint64_t> PseudoFileSystemsIn(const std::string& mountInfo);

}  // namespace vantrel
