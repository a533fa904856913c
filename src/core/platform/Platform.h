// The file services the walker and the checks use, as one small interface.
//
// Everything acts relative to a folder the walk holds open (TFolder), never
// through a path string: a name is looked up in that folder only, and no
// symbolic link (or reparse point) is ever followed below the starting folder.
// A file is opened once (TFile) and checked to be the regular file the listing
// saw; its attributes are changed through that handle. Anything new is created
// exclusively (TTempFile), so no existing entry is ever truncated or written
// through.
//
// Error contract: calls whose failure the checks handle or ignore by design
// (attributes, delete, rename, link, status, opening a folder) return a
// TResult and never throw. Calls that read or write a file's contents throw
// EInOutError with the code of the failure, the system's own error number and
// the full path. Paths kept by the objects serve messages only.
//
// The interface holds no system types; the implementation for the system the
// program is built for is chosen by CMake.
#pragma once

#include "base/ByteIO.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

/// The outcome of a call that reports its failure instead of throwing.
struct [[nodiscard]] TResult {
    int Code = 0;      ///< 0: done; otherwise the I/O error code (see Errors.h)
    int SysError = 0;  ///< the system's own error number behind Code
    bool Ok() const { return Code == 0; }
    /// Marks an outcome the caller ignores by design.
    void Ignore() const {}
};

/// What a directory entry is. Unknown: the listing did not say; ask Status().
enum class TEntryKind : std::uint8_t { Unknown, File, Directory, Other };

/// The identity of a file system object: device and inode number, or volume
/// serial and file id. Two names with the same identity are the same object.
struct TFileId {
    std::uint64_t Volume = 0;
    std::uint64_t Index = 0;
    bool operator==(const TFileId&) const = default;
    auto operator<=>(const TFileId&) const = default;  ///< an order for maps, nothing more
};

/// One entry of a directory listing ("." and ".." are never listed).
struct TDirEntry {
    std::string Name;
    TEntryKind Kind;
};

/// What tells whether a file changed: its size and its modification and
/// change times, in nanoseconds since 1970-01-01 UTC (the change time moves
/// with the contents and also with the mode, the owner and the names; 0 where
/// the system keeps none). Equal versions: no change seen.
struct TFileVersion {
    std::uint64_t Size = 0;
    std::int64_t Modified = 0;
    std::int64_t Changed = 0;
    bool operator==(const TFileVersion&) const = default;
};

/// What one status read of an entry (never following a link) tells.
struct TEntryStatus {
    TEntryKind Kind = TEntryKind::Other;  ///< a symbolic link or reparse point is Other
    std::uint64_t Size = 0;               ///< the whole size in bytes
    std::uint32_t OwnerId = 0;            ///< the owning account, for TPlatform::LookupAccount
    TFileId Id;
    std::int64_t ModifiedTime = 0;  ///< seconds since 1970-01-01 UTC
    std::uint32_t GroupId = 0;      ///< the owning group (0 where the system has none)
    std::uint32_t Mode = 0;         ///< the permission bits (07777), or the system's attribute bits
    TFileVersion Version;  ///< the version of the entry (its change time 0 where the status lacks it)
};

/// Who besides the account the program runs as could change an entry: what
/// the quarantine asks of its folder, its manifest and the folders above them.
struct TOwnership {
    bool OwnedByUser = false;     ///< owned by the account the program runs as
    bool OwnedBySystem = false;   ///< owned by the system's administrator account
    bool OthersMayWrite = false;  ///< its group or everybody may write to it
    bool Sticky = false;          ///< a folder in which only an entry's owner may rename or remove it
};

/// The two attribute sets the checks apply.
enum class TAttributes {
    ArchiveOnly,     ///< writable by its owner (read-only cleared)
    ArchiveReadOnly  ///< no write permission for anybody
};

/// A file's bytes mapped into memory, so that a reader takes them where the
/// system keeps them instead of copying them out. A file cut short while it is
/// mapped (or a page the disk cannot give) never stops the program: the bytes
/// lost read as zeros from then on, and Lost says so, after which the reader
/// must read the file again the ordinary way.
class TFileView {
public:
    virtual ~TFileView() = default;
    /// The file's bytes as of its opening: Size() of them.
    virtual const char* Data() const = 0;
    virtual std::size_t Size() const = 0;
    /// The bytes before `offset` will not be looked at again: their memory
    /// may be given back (they stay readable, at the cost of a new look).
    virtual void Done(std::size_t offset) = 0;
    /// Some bytes of the view read as zeros instead of the file's, or the
    /// file no longer holds them all.
    virtual bool Lost() const = 0;
};

/// A regular file opened for reading, checked to be the file its folder's
/// listing saw. The handle is closed by the destructor (errors ignored) or by
/// Close (errors thrown).
class TFile : public TInputFile {
public:
    /// The status of the open file itself (read when it was opened).
    virtual const TEntryStatus& Status() const = 0;
    /// The full path, for messages.
    virtual const std::string& Path() const = 0;
    /// Reads up to `size` bytes at `offset`, independently of Read's position;
    /// fewer only at the end of the file. Throws EInOutError.
    virtual std::size_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) = 0;
    /// Maps the file's bytes for reading, or null where files are not mapped
    /// or this one cannot be (the caller then reads it).
    virtual std::unique_ptr<TFileView> Map() { return nullptr; }
    /// Sets the file's attributes through the handle.
    virtual TResult SetAttributes(TAttributes attributes) = 0;
    /// The file's version now, read through the handle (after
    /// ReleaseForReplace: as it was read then). Code != 0 when it cannot be read.
    virtual TResult ReadVersion(TFileVersion& out) = 0;
    /// Asks the system to make a program that opens the file for writing
    /// wait until this handle is closed (a lease), so that WriterWaiting can
    /// tell a save that began while the file was read. Where the system grants
    /// none (not the owner, a network file system), nothing happens; where
    /// the handle itself keeps writers out (Windows share modes), neither is
    /// needed.
    virtual void HoldOffWriters() {}
    /// True when a program waits to write the file since HoldOffWriters.
    virtual bool WriterWaiting() { return false; }
    /// Takes an exclusive advisory lock, held until the handle is closed, so
    /// that two scans never repair one file at once. Waits a short, fixed
    /// time for another holder (kLockWaitMilliseconds); code 32 when it does
    /// not let go.
    virtual TResult Lock() = 0;
    /// Lets the file's name be taken over (a repaired file renamed onto it)
    /// while this object lives. Where the system replaces the name of an open
    /// file (POSIX), nothing happens. Where it does not (Windows without
    /// POSIX rename semantics, Wine), the handle is closed here, and with it
    /// the lock. Call it only when the file's bytes are safe under a second
    /// name (the backup) or no longer needed: after it, nothing may read the
    /// file, set its attributes or give it a name through this object (a
    /// read throws EInOutError), and Close does nothing.
    virtual void ReleaseForReplace() = 0;
};

/// A new file created in a folder, invisible or under a temporary name until
/// it is kept. Throws EInOutError from Write, CopyOwnerAndMode and KeepAs; the
/// destructor discards it unless it was kept.
class TTempFile : public TOutputFile {
public:
    /// Gives the new file the owner and group of `from` where the process may
    /// (a failure there is ignored), then `from`'s permissions, without write
    /// permission when `readOnly`.
    virtual void CopyOwnerAndMode(TFile& from, bool readOnly) = 0;
    /// Writes everything to stable storage, then puts the file in place under
    /// `name` in its folder in one step, replacing the entry there. After a
    /// failure the file is discarded and `name` is as it was.
    virtual void KeepAs(const std::string& name) = 0;
    /// Puts the file in place of `name` in its folder, as KeepAs does, only
    /// while `name` still holds the file `expected` (a default TFileId: only
    /// while nothing does) and `stillWanted` says yes. It is asked just
    /// before (with false) and, where the system exchanges two names in one
    /// step, once more when the new file stands at the name and the one taken
    /// out has been renamed (with true). Otherwise the new file is discarded,
    /// `name` holds what it held, and false is returned; so is it when `name`
    /// holds nothing. Throws EInOutError.
    virtual bool ReplaceIf(const std::string& name, const TFileId& expected,
                           const std::function<bool(bool renamed)>& stillWanted) = 0;
    /// Removes the new file (never a file that took its name meanwhile).
    /// Never throws.
    virtual void Discard() = 0;
    /// Writes are buffered by the caller; Close is not used (see KeepAs).
    void Close() override {}
};

/// A file opened to add to its end (the quarantine's manifest). Write appends
/// each piece at the end and throws EInOutError; Close is done by the destructor.
class TAppendFile : public TOutputFile {
public:
    /// Writes everything appended so far to stable storage. Throws EInOutError.
    virtual void Sync() = 0;
    /// The file's size now, read through the handle. Throws EInOutError.
    virtual std::uint64_t Size() = 0;
    /// Waits for an exclusive advisory lock on the file, held until Unlock or
    /// until the object is destroyed (or its process ends), so that what one
    /// process writes and reads under it never interleaves with another's.
    /// Where the file is opened unshared (Windows) no second writer can open
    /// it at all, and nothing happens. Throws EInOutError.
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};

/// A folder held open by the walk. Every name is looked up in this folder only.
/// Reading ahead of the walk (ReadAhead.h) calls List, Status, OpenFolder and
/// Prefetch of one folder from several threads at once, and OpenFolder of a
/// folder while the walk acts through it: these must allow that.
class TFolder {
public:
    virtual ~TFolder() = default;
    /// The folder's path, for messages.
    virtual const std::string& Path() const = 0;
    /// The folder's own identity.
    virtual TFileId Id() const = 0;
    /// Reads the whole listing, in the order the file system gives it.
    virtual TResult List(std::vector<TDirEntry>& entries) = 0;
    /// Reads the status of `name`, not following links. Code 2: it is gone.
    virtual TResult Status(const std::string& name, TEntryStatus& out) = 0;
    /// Opens the subfolder `name` (a link is never opened) for the path
    /// `path`; nullptr with the reason in `why` when it cannot be opened.
    virtual std::unique_ptr<TFolder> OpenFolder(const std::string& name, const std::string& path,
                                                TResult& why) = 0;
    /// Opens the folder that holds this one now, for the path `path`.
    virtual std::unique_ptr<TFolder> OpenParent(const std::string& path, TResult& why) = 0;

    /// Opens the regular file `name` for reading when it is still the file
    /// with identity `expected`; nullptr when it is gone, is no regular file
    /// or is another file now (such a file is left alone). Throws EInOutError
    /// when it cannot be opened.
    virtual std::unique_ptr<TFile> OpenFile(const std::string& name, const TFileId& expected) = 0;
    /// Removes the entry `name` when it still is the file `file` is open on;
    /// code 2 when it is not (nothing is removed).
    virtual TResult RemoveFile(const std::string& name, const TFile& file) = 0;
    /// Renames `from` to `to` in this folder; fails (code 80) when any entry
    /// exists at `to`.
    virtual TResult RenameNoReplace(const std::string& from, const std::string& to) = 0;
    /// Gives the open file `file` the second name `name` in this folder; fails
    /// (code 80) when any entry exists at `name`.
    virtual TResult LinkNoReplace(const TFile& file, const std::string& name) = 0;
    /// Creates a new empty file in this folder for writing, readable and
    /// writable by its owner only. Throws EInOutError.
    virtual std::unique_ptr<TTempFile> CreateTempFile() = 0;
    /// Removes `name`, a temporary file of this program's, when no process
    /// holds it any more; false when it was left.
    virtual bool RemoveAbandonedTempFile(const std::string& name, const TFileId& expected) = 0;

    /// Opens the regular file `name` as OpenFile does, when it is still the
    /// file `expected`, and reads up to `size` bytes from its start into the
    /// system's cache, so that a check that comes to it soon finds them
    /// there. Hands back the file opened, for that check to use instead of
    /// opening it again (on a server share, each open is a round trip), or
    /// nullptr: it changes nothing and reports nothing (a file it cannot read
    /// is the check's to report). May be called from another thread than the
    /// walk's while the walk uses the folder. Optional: by default nothing is
    /// opened.
    virtual std::unique_ptr<TFile> Prefetch(const std::string& name, const TFileId& expected,
                                            std::uint64_t size) {
        (void)name;
        (void)expected;
        (void)size;
        return nullptr;
    }

    // Task-level services of the quarantine and the dry run.

    /// Whether a new file could be created in this folder now, without
    /// creating one: the code a creation would fail with (5 no permission,
    /// 19 read-only medium), or 0. A dry run reports with it the error a real
    /// run would end on.
    virtual TResult CanCreateFiles() = 0;
    /// Opens the subfolder `name` for the path `path`, creating it first,
    /// accessible to its owner only, when it does not exist; a link is never
    /// followed. nullptr with the reason in `why` when it cannot be.
    virtual std::unique_ptr<TFolder> MakeFolder(const std::string& name, const std::string& path,
                                                TResult& why) = 0;
    /// Who owns the entry `name` of this folder (this folder itself when
    /// `name` is empty), and whether others may write to it; a link is never
    /// followed. Where access is granted by access control lists (Windows),
    /// which owners and modes do not describe, every entry reads as the
    /// user's own and writable by nobody else.
    virtual TResult Ownership(const std::string& name, TOwnership& out) = 0;
    /// Opens (creating when missing, readable and writable by its owner only)
    /// the regular file `name` to append to. Throws EInOutError.
    virtual std::unique_ptr<TAppendFile> OpenForAppend(const std::string& name) = 0;
    /// Moves the entry `name` of this folder, when it still is the file `file`
    /// is open on, to `targetName` in `target`, never replacing an entry there
    /// (code 80). Contents, mode, owner, group and modification time go with
    /// it. Between file systems (or volumes) the file is copied to a temporary
    /// name in `target`, written to stable storage, given `targetName`, and
    /// only then removed from here: at no moment is there no whole copy, and
    /// a failure removes the copy. Code 2 when `name` is not that file any more.
    virtual TResult MoveToFolder(const std::string& name, const TFile& file, TFolder& target,
                                 const std::string& targetName) = 0;
};

/// The user account that owns a file.
struct TAccount {
    std::string Domain;  ///< the account's domain (the host name for local accounts)
    std::string Name;
    std::string FullName;  ///< empty when the account records none
};

class TPlatform {
public:
    virtual ~TPlatform() = default;
    /// Opens the starting folder of a walk. The path may name a link to a
    /// folder; nothing below it is followed. nullptr with the reason in `why`
    /// when it cannot be opened.
    virtual std::unique_ptr<TFolder> OpenFolder(const std::string& path, TResult& why) = 0;
    /// Looks up the account with number `ownerId` that owns the file at
    /// `path`. Returns 0 when domain, name and full name were filled, else the
    /// code of the step that failed: 201 the file's security descriptor could
    /// not be read, 202 it names no owner (where owners come from one; nothing
    /// filled), 203 no such account (nothing filled), 204 no user account
    /// information (domain and name filled).
    virtual int LookupAccount(std::uint32_t ownerId, const std::string& path, TAccount& out) = 0;
    /// The system's text for the failure behind `result` ("No such file or directory").
    virtual std::string ErrorText(const TResult& result) = 0;
    /// Seconds since 1970-01-01 UTC.
    virtual std::int64_t Now() = 0;
    /// How many folders the walk may hold open at once.
    virtual std::size_t OpenFolderLimit() = 0;
    /// The volumes (TFileId::Volume) mounted now whose file systems hold no
    /// user's files, only the system's view of itself (proc, sysfs, devtmpfs
    /// and the like); none where the system has no such thing.
    virtual std::vector<std::uint64_t> PseudoFileSystems() { return {}; }
};

/// How long a check waits for another holder of a file's lock.
inline constexpr int kLockWaitMilliseconds = 500;

/// Names of this program's temporary files: the prefix, six or more
/// characters, the suffix (".vantrel-Ab12Cd.tmp").
inline constexpr char kTempPrefix[] = ".vantrel-";
inline constexpr char kTempSuffix[] = ".tmp";

/// The platform of the machine the program runs on.
TPlatform& DefaultPlatform();

/// How many times the calling thread gave up the processor to wait (for a
/// disk, the network or a lock) since it started, as opposed to being made to
/// give it up to another thread; 0 where the system does not count it.
std::uint64_t ThreadWaits();

/// The separator of path components on this platform.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

}  // namespace vantrel
