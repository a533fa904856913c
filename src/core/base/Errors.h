// Errors that end a scan. Raised by the core and the platform layer, caught
// only by the front ends (the window's error box, vantrel-scan's exit status).
#pragma once

#include <stdexcept>
#include <string>

namespace vantrel {

/// Base of every error that ends a scan. what() is the message a user sees.
class EScanError : public std::runtime_error {
public:
    explicit EScanError(const std::string& message) : std::runtime_error(message) {}
};

/// An input/output failure on a file that a check opened. Code is one of the
/// numbers of the I/O error table (2, 3, 4, 5, 100, 101, 106) or the Windows
/// error code of the same meaning (19 write-protected, 29 write fault, 30 read
/// fault, 32 sharing violation, 80 file exists); on other systems a failure
/// with no such code gets one above 10000 that no table code can equal. The
/// message is chosen by the code alone; a front end may add the system's text
/// for SysError (see IsTableMessage).
class EInOutError : public EScanError {
public:
    EInOutError(int code, std::string path, int sysError = 0);
    int Code;
    std::string Path;  ///< the file the failing operation was on; not part of the message
    int SysError;      ///< the system's own error number behind Code (0 when not known)
};

/// A failure of the line list used to rewrite a file: "Cannot open file ...",
/// "Cannot create file ..." or "List index out of bounds (...)".
class EStringListError : public EScanError {
public:
    explicit EStringListError(const std::string& message) : EScanError(message) {}
};

/// The codes of the table the program acts on by name.
inline constexpr int kIoFileNotFound = 2;
inline constexpr int kIoInvalidFilename = 3;
inline constexpr int kIoAccessDenied = 5;
inline constexpr int kIoWriteProtected = 19;
inline constexpr int kIoSharingViolation = 32;
inline constexpr int kIoFileExists = 80;
inline constexpr int kIoDiskFull = 101;

/// The message of an I/O error code: "File not found", "Disk full", ...,
/// "Disk write-protected" (19, a read-only medium or file system), or
/// "I/O error N" for a code outside the table.
std::string InOutErrorMessage(int code);

/// Whether the message of `code` is one of the table's own (2, 3, 4, 5, 100,
/// 101, 106), which says all a user needs; other codes are clearer with the
/// system's text for the failure beside them.
bool IsTableMessage(int code);

/// "Cannot open file "PATH". REASON" / "Cannot create file "PATH". REASON", where
/// REASON is the system's text for the failure with trailing blanks, control
/// characters and full stops removed.
std::string CannotOpenFileMessage(const std::string& path, const std::string& reason);
std::string CannotCreateFileMessage(const std::string& path, const std::string& reason);

/// The text of an error box for a message: a full stop is appended when the
/// message is not empty and its last byte is above '.'.
std::string ErrorBoxText(const std::string& message);

}  // namespace vantrel
