// The file services the walker and the checks use, as one small interface.
//
// Error contract: calls whose failure the checks ignore by design (set
// attributes, delete, rename, exists, open a directory) return a status and
// never throw. Calls that read or write a file's contents throw EInOutError
// with the code of the failure. The interface holds no system types; the POSIX
// implementation lives in PosixPlatform.cpp. Paths use "/" as separator and are
// byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

/// What a directory entry is. Unknown: the listing did not say; ask Status().
enum class TEntryKind : std::uint8_t { Unknown, File, Directory, Other };

/// One entry of a directory listing ("." and ".." are never listed).
struct TDirEntry {
    std::string Name;
    TEntryKind Kind;
};

/// What one status read of an entry (never following a link) tells.
struct TEntryStatus {
    TEntryKind Kind = TEntryKind::Other;  ///< a symbolic link is Other
    std::uint64_t Size = 0;
    std::uint32_t OwnerId = 0;  ///< the owning account's number, for LookupAccount
};

enum class TStatusResult { Ok, Gone, Failed };

/// A directory opened for a walk. Its listing is read completely when it is
/// opened, so entries created afterwards (backups, rewritten files) never
/// show up in Entries.
class TDirectory {
public:
    virtual ~TDirectory() = default;
    std::vector<TDirEntry> Entries;  ///< in the order the file system listed them
    /// Reads the status of the entry `name` of this directory, not following links.
    /// Gone: the entry no longer exists. Failed: any other failure.
    virtual TStatusResult Status(const std::string& name, TEntryStatus& out) = 0;
    /// Opens the subdirectory `name`; nullptr when it cannot be opened or is not
    /// a real directory (a link to a directory is never opened).
    virtual std::unique_ptr<TDirectory> OpenSubdirectory(const std::string& name) = 0;
};

/// The user account that owns a file.
struct TAccount {
    std::string Name;
    std::string FullName;  ///< empty when the account records none
};

/// The two attribute sets the checks apply.
enum class TAttributes {
    ArchiveOnly,     ///< writable by its owner (read-only cleared)
    ArchiveReadOnly  ///< no write permission for anybody
};

/// A file opened for reading its contents. Read and Close throw EInOutError.
class TInputFile {
public:
    virtual ~TInputFile() = default;
    /// Reads up to `size` bytes; returns 0 only at the end of the file.
    virtual std::size_t Read(char* buffer, std::size_t size) = 0;
    virtual void Close() = 0;
};

/// A file opened for writing. Write and Close throw EInOutError.
class TOutputFile {
public:
    virtual ~TOutputFile() = default;
    virtual void Write(const char* data, std::size_t size) = 0;
    virtual void Close() = 0;
};

class TPlatform {
public:
    virtual ~TPlatform() = default;

    // --- walking and owners ---
    /// Opens a directory for a walk; nullptr when it cannot be listed, with the
    /// system's reason in *whyNot when given. The starting directory may be a
    /// link to a directory; nothing below it is followed.
    virtual std::unique_ptr<TDirectory> OpenDirectory(const std::string& path,
                                                      std::string* whyNot = nullptr) = 0;
    /// Looks up the account with number `ownerId`; false when there is none.
    virtual bool LookupAccount(std::uint32_t ownerId, TAccount& out) = 0;
    /// The name of this machine, the domain of its local accounts.
    virtual std::string HostName() = 0;

    // --- housekeeping: return a status, never throw ---
    /// Sets a regular file's attributes; false on failure or when `path` is not a regular file.
    virtual bool SetAttributes(const std::string& path, TAttributes attributes) = 0;
    /// Removes a file (never a directory, never what a link points to).
    /// Returns 0 on success, otherwise the I/O error code of the failure.
    virtual int DeleteFile(const std::string& path) = 0;
    /// True when an entry other than a directory exists at `path` (a dangling link counts).
    virtual bool FileExists(const std::string& path) = 0;
    /// Renames `from` to `to`, failing when any entry exists at `to`.
    /// Returns 0 on success, otherwise the I/O error code of the failure.
    virtual int RenameNoReplace(const std::string& from, const std::string& to) = 0;

    // --- contents: throw EInOutError ---
    /// Opens an existing regular file for reading and writing, reads up to `size`
    /// bytes from its start into `buffer` and closes it. Returns the count read.
    virtual std::size_t ReadHead(const std::string& path, char* buffer, std::size_t size) = 0;
    /// Opens an existing regular file for reading.
    virtual std::unique_ptr<TInputFile> OpenForReading(const std::string& path) = 0;
    /// Creates a file, or empties an existing one, for writing.
    virtual std::unique_ptr<TOutputFile> CreateFile(const std::string& path) = 0;

    // --- rewriting a file in place ---
    /// Creates a new empty file with a unique name in the directory of `besidePath`,
    /// readable and writable by its owner only, and stores its path in `tempPath`.
    /// Throws EInOutError (its Path is `besidePath`).
    virtual std::unique_ptr<TOutputFile> CreateTempFile(const std::string& besidePath,
                                                        std::string& tempPath) = 0;
    /// Renames `from` to `to`, replacing a file at `to` in one step.
    /// Returns 0 on success, otherwise the I/O error code of the failure.
    virtual int ReplaceFile(const std::string& from, const std::string& to) = 0;
    /// Gives the regular file `to` the owner and group of the file `from` where the
    /// process may set them (a failure there is ignored), then its permission bits.
    /// Returns 0 on success, otherwise the I/O error code of reading `from` or of
    /// setting the permission bits.
    virtual int CopyOwnerAndMode(const std::string& from, const std::string& to) = 0;
    /// The system's text for the reason behind an I/O error code ("No such file or directory").
    virtual std::string ErrorText(int code) = 0;
};

/// The platform of the machine the program runs on.
TPlatform& DefaultPlatform();

}  // namespace vantrel
