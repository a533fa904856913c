// The Windows file, folder and platform objects and the helpers their files
// share; private to platform/windows/.
//
// Names are opened relative to the folder handle with NtCreateFile (a root
// directory handle in the object attributes) and FILE_OPEN_REPARSE_POINT, and
// checked on the handle against the file id the listing saw. Deletion and
// renaming go through a handle (SetFileInformationByHandle), so the object
// acted on is the one that was checked, wherever a path might lead by now.
// UTF-8 inside, UTF-16 at every call (the wide functions only), long paths
// through the "\\?\" and "\\?\UNC\" prefixes.
#pragma once

#include "platform/Platform.h"
#include "platform/windows/NtApi.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::win {

// ---- errors ----------------------------------------------------------------

/// The I/O error code of a Win32 error: the Win32 numbers are the table's,
/// except disk full (112, and 39 for a handle) -> 101 and "already exists"
/// (183) -> 80.
int CodeOf(DWORD error);
/// The outcome of a failure with the Win32 error `error` (0: done).
TResult Failure(DWORD error);
/// Throws EInOutError for the Win32 error `error` on `path`.
[[noreturn]] void Throw(DWORD error, const std::string& path);
DWORD ErrorOfStatus(NTSTATUS status);

// ---- text ------------------------------------------------------------------

/// A name or path as UTF-16; false for bytes that are not (WTF-8) UTF-8.
bool ToWide(const std::string& text, std::wstring& out);
std::string ToUtf8(const wchar_t* text, std::size_t length);
/// A full path with the long-path prefix.
std::wstring LongWide(const std::wstring& full);
/// `dir` and `name` joined by one separator.
std::string Join(const std::string& dir, const std::string& name);
/// A single name inside a folder: never empty, ".", ".." or holding a separator.
bool IsPlainName(const std::wstring& name);

// ---- handles ---------------------------------------------------------------

/// Owns a handle: closes it when it goes, moves but never copies.
struct THandle {
    HANDLE Value = INVALID_HANDLE_VALUE;
    THandle() = default;
    explicit THandle(HANDLE h) : Value(h) {}
    THandle(THandle&& other) noexcept : Value(std::exchange(other.Value, INVALID_HANDLE_VALUE)) {}
    THandle& operator=(THandle&& other) noexcept {
        Reset();
        Value = std::exchange(other.Value, INVALID_HANDLE_VALUE);
        return *this;
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    ~THandle() { Reset(); }
    void Reset() {
        if (Valid()) CloseHandle(Value);
        Value = INVALID_HANDLE_VALUE;
    }
    bool Valid() const { return Value != INVALID_HANDLE_VALUE && Value != nullptr; }
};

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;

/// Opens `name` relative to the folder handle `root`, never following a
/// reparse point. Returns the Win32 error (0 on success).
DWORD OpenRelative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, THandle& out, ULONG attributes = FILE_ATTRIBUTE_NORMAL);

/// What one read of an open object's information tells.
struct TObjectInfo {
    DWORD Attributes = 0;
    DWORD ReparseTag = 0;
    TFileId Id;
    std::uint64_t Size = 0;
    std::int64_t ModifiedTime = 0;
    std::int64_t WriteTicks = 0;  // the last write in 100-nanosecond ticks
};

/// Seconds since 1970-01-01 UTC.
std::int64_t UnixTime(const FILETIME& time);
DWORD ReadObjectInfo(HANDLE handle, TObjectInfo& out);
TEntryKind KindOf(DWORD attributes, DWORD tag);

/// Opens `name` of the folder `root` with `access` and `share`, never
/// through a reparse point, and keeps it only while it is the regular file
/// `expected` (no reparse point at all), with its information in `info`.
/// Returns 0, ERROR_FILE_NOT_FOUND when the name holds something else now, or
/// the error of the open or the read.
DWORD OpenExpectedFile(HANDLE root, const std::string& name, ACCESS_MASK access, ULONG share,
                       const TFileId& expected, THandle& out, TObjectInfo& info);

DWORD SetBasicAttributes(HANDLE handle, DWORD attributes);
/// Marks the object open on `handle` for deletion (removed at once with
/// POSIX semantics where the file system has them, else when the last handle
/// closes).
DWORD DeleteByHandle(HANDLE handle);
/// Renames (or, with `link`, gives a second name to) the object open on
/// `handle` to `name` in the folder `root`, replacing what is there only
/// with `replace`.
DWORD SetNameByHandle(HANDLE handle, HANDLE root, const std::wstring& name, bool replace, bool link);
DWORD RenameByHandle(HANDLE handle, HANDLE root, const std::wstring& name, bool replace);

// ---- the objects -----------------------------------------------------------

/// A regular file open for reading (see TFile), in WindowsFiles.cpp.
class TWinFile : public TFile {
public:
    TWinFile(THandle handle, const TObjectInfo& info, std::uint32_t ownerId, std::string path);
    HANDLE Handle() const { return Handle_.Value; }
    const TEntryStatus& Status() const override { return Status_; }
    const std::string& Path() const override { return Path_; }

    std::size_t Read(char* buffer, std::size_t size) override;
    std::size_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) override;
    void Close() override;
    void ReleaseForReplace() override;
    TResult ReadVersion(TFileVersion& out) override;
    TResult SetAttributes(TAttributes attributes) override;
    TResult Lock() override;

private:
    THandle Handle_;
    TEntryStatus Status_;
    std::string Path_;
    std::uint64_t Position_ = 0;
    TFileVersion Released_;  // the version when the handle was let go
    bool ReleasedVersion_ = false;
};

/// Shared by every folder of one walk: the folders entered, by identity, so
/// that a loop the file system hides (a server's links) is never walked twice.
/// The read-ahead threads open folders of one walk at once.
class TWalkState {
public:
    /// Notes the folder `id` as entered; false when it was already.
    bool Enter(const TFileId& id) {
        std::lock_guard<std::mutex> lock(Mutex_);
        return Visited_.insert({id.Volume, id.Index}).second;
    }

private:
    std::mutex Mutex_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> Visited_;
};

class TWindowsPlatform;

/// A folder held open (see TFolder). Opening, listing, status and moves in
/// WindowsFolder.cpp; opening files and making new ones in WindowsFiles.cpp.
class TWinFolder : public TFolder {
public:
    TWinFolder(TWindowsPlatform& platform, THandle handle, const TObjectInfo& info, std::string path,
               std::shared_ptr<TWalkState> walk)
        : Platform_(platform),
          Handle_(std::move(handle)),
          Id_(info.Id),
          Path_(std::move(path)),
          Walk_(std::move(walk)) {}

    HANDLE Handle() const { return Handle_.Value; }
    const std::string& Path() const override { return Path_; }
    TFileId Id() const override { return Id_; }

    TResult List(std::vector<TDirEntry>& entries) override;
    TResult Status(const std::string& name, TEntryStatus& out) override;
    std::unique_ptr<TFolder> OpenFolder(const std::string& name, const std::string& path,
                                        TResult& why) override;
    std::unique_ptr<TFolder> OpenParent(const std::string& path, TResult& why) override;
    std::unique_ptr<TFile> OpenFile(const std::string& name, const TFileId& expected) override;
    TResult RemoveFile(const std::string& name, const TFile& file) override;
    TResult RenameNoReplace(const std::string& from, const std::string& to) override;
    TResult LinkNoReplace(const TFile& file, const std::string& name) override;
    std::unique_ptr<TTempFile> CreateTempFile() override;
    bool RemoveAbandonedTempFile(const std::string& name, const TFileId& expected) override;
    TResult CanCreateFiles() override;
    std::unique_ptr<TFolder> MakeFolder(const std::string& name, const std::string& path,
                                        TResult& why) override;
    TResult Ownership(const std::string& name, TOwnership& out) override;
    std::unique_ptr<TAppendFile> OpenForAppend(const std::string& name) override;
    TResult MoveToFolder(const std::string& name, const TFile& file, TFolder& target,
                         const std::string& targetName) override;

private:
    std::unique_ptr<TFolder> Adopt(THandle handle, const std::string& path, TResult& why, bool guardLoops);
    TResult CopyThenDelete(HANDLE original, const TFile& file, TWinFolder& to, const std::string& targetName);

    TWindowsPlatform& Platform_;
    THandle Handle_;
    TFileId Id_;
    std::string Path_;
    std::shared_ptr<TWalkState> Walk_;
};

class TWindowsPlatform : public TPlatform {
public:
    std::unique_ptr<TFolder> OpenFolder(const std::string& path, TResult& why) override;
    int LookupAccount(std::uint32_t ownerId, const std::string& path, TAccount& out) override;
    std::string ErrorText(const TResult& result) override;
    std::int64_t Now() override;
    std::size_t OpenFolderLimit() override { return 256; }

    /// The owner number of the object open on `handle`, from its security
    /// descriptor; in WindowsAccounts.cpp.
    std::uint32_t OwnerOf(HANDLE handle);

private:
    // The owners met and the accounts looked up: filled by status reads on
    // the read-ahead threads, read by the walk's. A warm scan takes the lock
    // once per file (twice for a file a check opens), for a lookup in a map
    // of a few owners, beside the several system calls of the read itself;
    // the threads are asleep then, so nobody waits for it.
    std::mutex Mutex_;
    std::map<std::string, std::uint32_t> SidIds_;
    std::vector<std::string> Sids_;  // by owner number - 1
    std::map<std::pair<std::string, std::string>, std::pair<int, TAccount>> Accounts_;
};

}  // namespace vantrel::win
