// The file services on POSIX systems (Linux).
#pragma once

#include "Platform.h"

namespace vantrel {

/// The I/O error code of an errno value: ENOENT, ENOTDIR -> 2; ENAMETOOLONG -> 3;
/// EMFILE, ENFILE -> 4; EACCES, EPERM, EROFS -> 5; ENOSPC, EDQUOT -> 101;
/// anything else is passed on as its own number.
int InOutCodeFromErrno(int error);

class TPosixPlatform : public TPlatform {
public:
    std::unique_ptr<TDirectory> OpenDirectory(const std::string& path, std::string* whyNot) override;
    bool LookupAccount(std::uint32_t ownerId, TAccount& out) override;
    std::string HostName() override;

    bool SetAttributes(const std::string& path, TAttributes attributes) override;
    int DeleteFile(const std::string& path) override;
    bool FileExists(const std::string& path) override;
    int RenameNoReplace(const std::string& from, const std::string& to) override;

    std::size_t ReadHead(const std::string& path, char* buffer, std::size_t size) override;
    std::unique_ptr<TInputFile> OpenForReading(const std::string& path) override;
    std::unique_ptr<TOutputFile> CreateFile(const std::string& path) override;

    std::unique_ptr<TOutputFile> CreateTempFile(const std::string& besidePath, std::string& tempPath) override;
    int ReplaceFile(const std::string& from, const std::string& to) override;
    int CopyOwnerAndMode(const std::string& from, const std::string& to) override;
    std::string ErrorText(int code) override;
};

}  // namespace vantrel
