// Windows implementation of the file services: everything relative to a
// folder handle the walk holds open, no reparse point (symbolic link,
// junction, mount point) ever followed below the starting folder. UTF-8
// inside, UTF-16 at every call (the wide functions only), long paths through
// the "\\?\" and "\\?\UNC\" prefixes.
//
// Names are opened relative to the folder handle with NtCreateFile (a root
// directory handle in the object attributes) and FILE_OPEN_REPARSE_POINT, and
// checked on the handle against the file id the listing saw. Deletion and
// renaming go through a handle (SetFileInformationByHandle), so the object
// acted on is the one that was checked, wherever a path might lead by now.
#include "base/Errors.h"
#include "platform/Platform.h"
#include "platform/windows/WindowsPlatform.h"
#include "base/WideText.h"

#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
#include <lm.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel {

namespace {

// ---- NT declarations MinGW's headers leave out --------------------------

constexpr ULONG kFileOpen = 0x1;               // FILE_OPEN
constexpr ULONG kFileCreate = 0x2;             // FILE_CREATE
constexpr ULONG kFileOpenIf = 0x3;             // FILE_OPEN_IF
constexpr ULONG kDirectoryFile = 0x1;          // FILE_DIRECTORY_FILE
constexpr ULONG kSynchronousIo = 0x20;         // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kNonDirectoryFile = 0x40;      // FILE_NON_DIRECTORY_FILE
constexpr ULONG kOpenForBackup = 0x4000;       // FILE_OPEN_FOR_BACKUP_INTENT
constexpr ULONG kOpenReparsePoint = 0x200000;  // FILE_OPEN_REPARSE_POINT
// FILE_INFORMATION_CLASS values.
constexpr int kFileRenameInformation = 10;
constexpr int kFileLinkInformation = 11;
constexpr int kFileDispositionInformation = 13;
constexpr int kFileDispositionInformationEx = 64;
constexpr int kFileRenameInformationEx = 65;

extern "C" NTSTATUS NTAPI NtSetInformationFile(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);

// Flags of the Ex forms (Windows 10 1709 and later).
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;

// Owner numbers that stand for a failed step of the owner read.
constexpr std::uint32_t kOwnerUnreadable = 0xFFFFFFFFu;  // the security descriptor (201)
constexpr std::uint32_t kOwnerMissing = 0xFFFFFFFEu;     // the owner in it (202)

constexpr auto kLockWait = std::chrono::milliseconds(kLockWaitMilliseconds);
// The advisory lock is one byte far past any real data: Windows locks are
// mandatory, and one over the contents would block the scan's own reads.
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0u;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;

// ---- errors ---------------------------------------------------------------

/// The I/O error code of a Win32 error: the Win32 numbers are the table's,
/// except disk full (112, and 39 for a handle) -> 101 and "already exists"
/// (183) -> 80.
int CodeOf(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return 0;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return 101;
        case ERROR_ALREADY_EXISTS: return 80;
        default: return static_cast<int>(error);
    }
}

TResult Failure(DWORD error) {
    return {CodeOf(error), static_cast<int>(error)};
}

[[noreturn]] void Throw(DWORD error, const std::string& path) {
    throw EInOutError(CodeOf(error), path, static_cast<int>(error));
}

DWORD ErrorOfStatus(NTSTATUS status) {
    return RtlNtStatusToDosError(status);
}

// ---- text -----------------------------------------------------------------

/// A name or path as UTF-16; false for bytes that are not (WTF-8) UTF-8.
bool ToWide(const std::string& text, std::wstring& out) {
    std::optional<std::u16string> wide = Utf8ToUtf16(text);
    if (!wide) return false;
    out.assign(wide->begin(), wide->end());
    return true;
}

std::string ToUtf8(const wchar_t* text, std::size_t length) {
    std::u16string wide(text, text + length);
    return Utf16ToUtf8(wide);
}

std::wstring LongWide(const std::wstring& full) {
    std::u16string wide(full.begin(), full.end());
    std::u16string longPath = LongPath(wide);
    return std::wstring(longPath.begin(), longPath.end());
}

std::string Join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
    return dir + "\\" + name;
}

/// A single name inside a folder: never empty, ".", ".." or holding a separator.
bool IsPlainName(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/") == std::wstring::npos;
}

// ---- handles --------------------------------------------------------------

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
    ~THandle() { Reset(); }
    void Reset() {
        if (Value != INVALID_HANDLE_VALUE && Value != nullptr) CloseHandle(Value);
        Value = INVALID_HANDLE_VALUE;
    }
    bool Valid() const { return Value != INVALID_HANDLE_VALUE && Value != nullptr; }
};

/// Opens `name` relative to the folder handle `root`, never following a
/// reparse point. Returns the Win32 error (0 on success).
DWORD OpenRelative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, THandle& out, ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
    if (!IsPlainName(name)) return ERROR_INVALID_NAME;
    UNICODE_STRING objectName;
    objectName.Buffer = const_cast<PWSTR>(name.c_str());
    objectName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    objectName.MaximumLength = objectName.Length;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &objectName, OBJ_CASE_INSENSITIVE, root, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    NTSTATUS status =
        NtCreateFile(&handle, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share, disposition,
                     options | kSynchronousIo | kOpenReparsePoint | kOpenForBackup, nullptr, 0);
    if (status < 0) return ErrorOfStatus(status);
    out = THandle(handle);
    return 0;
}

struct TObjectInfo {
    DWORD Attributes = 0;
    DWORD ReparseTag = 0;
    TFileId Id;
    std::uint64_t Size = 0;
    std::int64_t ModifiedTime = 0;
    std::int64_t WriteTicks = 0;  // the last write in 100-nanosecond ticks
};

std::int64_t UnixTime(const FILETIME& time) {
    const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / 10000000ull) - 11644473600ll;
}

DWORD ReadObjectInfo(HANDLE handle, TObjectInfo& out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return GetLastError();
    out.Attributes = info.dwFileAttributes;
    out.Id = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    out.Size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    out.ModifiedTime = UnixTime(info.ftLastWriteTime);
    out.WriteTicks = static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                               info.ftLastWriteTime.dwLowDateTime);
    out.ReparseTag = 0;
    if (out.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag;
        if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
            out.ReparseTag = tag.ReparseTag;
    }
    return 0;
}

/// Symbolic links, junctions and mount points stand for another object: they
/// are never entered or opened through.
bool IsNameSurrogate(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || IsReparseTagNameSurrogate(tag));
}

TEntryKind KindOf(DWORD attributes, DWORD tag) {
    if (IsNameSurrogate(attributes, tag) || (attributes & FILE_ATTRIBUTE_DEVICE)) return TEntryKind::Other;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? TEntryKind::Directory : TEntryKind::File;
}

DWORD SetBasicAttributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic{};  // zero times: left as they are
    basic.FileAttributes = attributes;
    return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) ? 0 : GetLastError();
}

/// Marks the object open on `handle` for deletion (removed at once with
/// POSIX semantics where the file system has them, else when the last handle
/// closes). The NT calls themselves: they take every form on every system
/// that has it, and Wine's Win32 layer passes fewer on.
DWORD DeleteByHandle(HANDLE handle) {
    IO_STATUS_BLOCK io{};
    ULONG flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
    NTSTATUS status = NtSetInformationFile(handle, &io, &flags, sizeof flags, kFileDispositionInformationEx);
    if (status >= 0) return 0;
    BOOLEAN remove = TRUE;
    status = NtSetInformationFile(handle, &io, &remove, sizeof remove, kFileDispositionInformation);
    return status >= 0 ? 0 : ErrorOfStatus(status);
}

struct TFileRenameInformation {
    union {
        BOOLEAN ReplaceIfExists;
        ULONG Flags;  // the Ex form
    };
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
};

/// Renames (or links, with `linkClass`) the object open on `handle` to
/// `name` in the folder `root`.
DWORD SetNameByHandle(HANDLE handle, HANDLE root, const std::wstring& name, bool replace, bool link) {
    if (!IsPlainName(name)) return ERROR_INVALID_NAME;
    const std::size_t bytes = offsetof(TFileRenameInformation, FileName) + name.size() * sizeof(wchar_t);
    std::vector<char> buffer(std::max(bytes, sizeof(TFileRenameInformation)), 0);
    auto* info = reinterpret_cast<TFileRenameInformation*>(buffer.data());
    info->RootDirectory = root;
    info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    NTSTATUS status;
    if (!link && replace) {
        // Replacing a read-only target too, where the system can.
        info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly;
        status = NtSetInformationFile(handle, &io, info, static_cast<ULONG>(bytes), kFileRenameInformationEx);
        if (status >= 0) return 0;
        info->Flags = 0;
    }
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    status = NtSetInformationFile(handle, &io, info, static_cast<ULONG>(bytes),
                                  link ? kFileLinkInformation : kFileRenameInformation);
    return status >= 0 ? 0 : ErrorOfStatus(status);
}

DWORD RenameByHandle(HANDLE handle, HANDLE root, const std::wstring& name, bool replace) {
    return SetNameByHandle(handle, root, name, replace, false);
}

std::wstring RandomTempName() {
    // One engine per thread: files may be created from several threads at once.
    thread_local std::mt19937_64 random{std::random_device{}() ^
                                        static_cast<std::uint64_t>(GetCurrentProcessId())};
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = kTempPrefix;
    for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    name += kTempSuffix;
    return std::wstring(name.begin(), name.end());
}

// ---- per-walk state -------------------------------------------------------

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

// ---- files ----------------------------------------------------------------

class TWinFile : public TFile {
public:
    TWinFile(THandle handle, const TObjectInfo& info, std::uint32_t ownerId, std::string path)
        : Handle_(std::move(handle)), Path_(std::move(path)) {
        Status_.Kind = TEntryKind::File;
        Status_.Size = info.Size;
        Status_.Id = info.Id;
        Status_.ModifiedTime = info.ModifiedTime;
        Status_.Version = {info.Size, info.WriteTicks * 100, 0};
        Status_.Mode = info.Attributes;
        Status_.OwnerId = ownerId;
    }
    HANDLE Handle() const { return Handle_.Value; }
    const TEntryStatus& Status() const override { return Status_; }
    const std::string& Path() const override { return Path_; }

    std::size_t Read(char* buffer, std::size_t size) override {
        const std::size_t n = ReadAt(Position_, buffer, size);
        Position_ += n;
        return n;
    }
    std::size_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) override {
        if (!Handle_.Valid()) Throw(ERROR_INVALID_HANDLE, Path_);  // released for the replace
        std::size_t done = 0;
        while (done < size) {
            OVERLAPPED at{};
            const std::uint64_t where = offset + done;
            at.Offset = static_cast<DWORD>(where);
            at.OffsetHigh = static_cast<DWORD>(where >> 32);
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
            DWORD got = 0;
            if (!ReadFile(Handle_.Value, buffer + done, chunk, &got, &at)) {
                const DWORD error = GetLastError();
                if (error == ERROR_HANDLE_EOF) break;
                Throw(error, Path_);
            }
            if (got == 0) break;
            done += got;
        }
        return done;
    }
    void Close() override {
        if (!Handle_.Valid()) return;  // released for the replace
        HANDLE handle = std::exchange(Handle_.Value, INVALID_HANDLE_VALUE);
        if (!CloseHandle(handle)) Throw(GetLastError(), Path_);
    }
    // A name can be renamed over only when no handle is open on the file it
    // holds, unless the rename has POSIX semantics and every handle shares
    // deletion; that holds on NTFS from Windows 10 1709 on, not on FAT, not on
    // older systems, not under Wine. The handle goes, so the replace works
    // everywhere; the lock goes with it, a moment before the repair is in
    // place (another scan that takes the file meanwhile finds the original
    // still at its name and repairs it again, which costs a second backup,
    // not a byte).
    void ReleaseForReplace() override {
        if (Handle_.Valid() && ReadVersion(Released_).Ok()) ReleasedVersion_ = true;
        Handle_.Reset();
    }
    TResult ReadVersion(TFileVersion& out) override {
        if (!Handle_.Valid()) {
            if (!ReleasedVersion_) return Failure(ERROR_INVALID_HANDLE);
            out = Released_;
            return {};
        }
        TObjectInfo info;
        FILE_BASIC_INFO basic;
        if (DWORD error = ReadObjectInfo(Handle_.Value, info)) return Failure(error);
        if (!GetFileInformationByHandleEx(Handle_.Value, FileBasicInfo, &basic, sizeof basic))
            return Failure(GetLastError());
        // 100-nanosecond ticks; only compared with each other.
        out = {info.Size, basic.LastWriteTime.QuadPart * 100, basic.ChangeTime.QuadPart * 100};
        return {};
    }
    TResult SetAttributes(TAttributes attributes) override {
        if (!Handle_.Valid()) return Failure(ERROR_INVALID_HANDLE);
        const DWORD wanted = attributes == TAttributes::ArchiveOnly
                                 ? FILE_ATTRIBUTE_ARCHIVE
                                 : FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY;
        return Failure(SetBasicAttributes(Handle_.Value, wanted));
    }
    TResult Lock() override {
        if (!Handle_.Valid()) return Failure(ERROR_INVALID_HANDLE);
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        for (;;) {
            OVERLAPPED at{};
            at.Offset = kLockOffsetLow;
            at.OffsetHigh = kLockOffsetHigh;
            if (LockFileEx(Handle_.Value, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
                return {};
            const DWORD error = GetLastError();
            // File systems without locks: nothing to coordinate with.
            if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return {};
            if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return Failure(error);
            if (std::chrono::steady_clock::now() >= deadline) return Failure(ERROR_SHARING_VIOLATION);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    THandle Handle_;
    TEntryStatus Status_;
    std::string Path_;
    std::uint64_t Position_ = 0;
    TFileVersion Released_;  // the version when the handle was let go
    bool ReleasedVersion_ = false;
};

void WriteAll(HANDLE handle, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        DWORD done = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!WriteFile(handle, data, chunk, &done, nullptr)) Throw(GetLastError(), path);
        data += done;
        size -= done;
    }
}

class TWinTempFile : public TTempFile {
public:
    TWinTempFile(HANDLE folder, THandle handle, std::string path)
        : Folder_(folder), Handle_(std::move(handle)), Path_(std::move(path)) {}
    ~TWinTempFile() override { Discard(); }

    void Write(const char* data, std::size_t size) override { WriteAll(Handle_.Value, data, size, Path_); }

    void CopyOwnerAndMode(TFile& from, bool readOnly) override {
        HANDLE source = static_cast<TWinFile&>(from).Handle();
        PSID owner = nullptr;
        PSID group = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // Owner, group and access list as the original has them, where this
        // process may set them (only an administrator may give a file away).
        if (GetSecurityInfo(
                source, SE_FILE_OBJECT,
                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                &group, &dacl, nullptr, &descriptor) == ERROR_SUCCESS) {
            if (SetSecurityInfo(Handle_.Value, SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, owner, group,
                                nullptr, nullptr) != ERROR_SUCCESS) {
                // Keeps this process's account as the owner.
            }
            SetSecurityInfo(Handle_.Value, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                            nullptr);
            LocalFree(descriptor);
        }
        DWORD attributes = from.Status().Mode & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                 FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
        if (readOnly) attributes |= FILE_ATTRIBUTE_READONLY;
        if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
        if (DWORD error = SetBasicAttributes(Handle_.Value, attributes)) Throw(error, Path_);
    }

    void KeepAs(const std::string& name) override {
        try {
            std::wstring wide;
            if (!ToWide(name, wide)) Throw(ERROR_INVALID_NAME, Path_);
            if (!FlushFileBuffers(Handle_.Value)) Throw(GetLastError(), Path_);
            if (DWORD error = RenameByHandle(Handle_.Value, Folder_, wide, true)) Throw(error, Path_);
        } catch (...) {
            Discard();
            throw;
        }
        Kept_ = true;
        Handle_.Reset();
    }

    // No exchange of two names here: what stands at `name` is looked at just
    // before the replace. The original's handle kept writers out until then
    // (it shares no writing).
    bool ReplaceIf(const std::string& name, const TFileId& expected,
                   const std::function<bool(bool renamed)>& stillWanted) override {
        std::wstring wide;
        if (!ToWide(name, wide)) Throw(ERROR_INVALID_NAME, Path_);
        if (expected == TFileId{}) {
            // The name must be free: a file that took it meanwhile stays.
            if (!stillWanted(false)) return Discarded();
            try {
                if (!FlushFileBuffers(Handle_.Value)) Throw(GetLastError(), Path_);
                const DWORD error = RenameByHandle(Handle_.Value, Folder_, wide, false);
                if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return Discarded();
                if (error) Throw(error, Path_);
            } catch (...) {
                Discard();
                throw;
            }
            Kept_ = true;
            Handle_.Reset();
            return true;
        }
        THandle target;
        TObjectInfo info;
        const bool same =
            OpenRelative(Folder_, wide, FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOpen, 0, target) == 0 &&
            ReadObjectInfo(target.Value, info) == 0 && info.Id == expected &&
            !(info.Attributes & FILE_ATTRIBUTE_REPARSE_POINT);
        target.Reset();
        if (!same || !stillWanted(false)) return Discarded();
        KeepAs(name);
        return true;
    }
    bool Discarded() {
        Discard();
        return false;
    }

    void Discard() override {
        if (!Handle_.Valid()) return;
        if (!Kept_) {
            SetBasicAttributes(Handle_.Value, FILE_ATTRIBUTE_NORMAL);  // a read-only file refuses deletion
            DeleteByHandle(Handle_.Value);
        }
        Handle_.Reset();
    }

private:
    HANDLE Folder_;  // not owned: the folder outlives the files made in it
    THandle Handle_;
    std::string Path_;
    bool Kept_ = false;
};

class TWinAppendFile : public TAppendFile {
public:
    TWinAppendFile(THandle handle, std::string path) : Handle_(std::move(handle)), Path_(std::move(path)) {}
    void Write(const char* data, std::size_t size) override { WriteAll(Handle_.Value, data, size, Path_); }
    void Sync() override {
        if (!FlushFileBuffers(Handle_.Value)) Throw(GetLastError(), Path_);
    }
    // Opened without sharing writes: no other process appends meanwhile.
    void Lock() override {}
    void Unlock() override {}
    void Close() override {}

private:
    THandle Handle_;
    std::string Path_;
};

class TWindowsPlatform;

class TWinFolder : public TFolder {
public:
    TWinFolder(TWindowsPlatform& platform, THandle handle, const TObjectInfo& info, std::string path,
               std::shared_ptr<TWalkState> walk)
        : Platform_(platform),
          Handle_(std::move(handle)),
          Id_(info.Id),
          Path_(std::move(path)),
          Walk_(std::move(walk)) {}

    const std::string& Path() const override { return Path_; }
    TFileId Id() const override { return Id_; }
    HANDLE Handle() const { return Handle_.Value; }

    TResult List(std::vector<TDirEntry>& entries) override {
        // The listing of the very folder held open, from its handle, in the
        // order the file system gives it.
        // A handle of its own, as a listing's position (and Wine's cache of
        // the entries) belongs to the handle.
        THandle listing(ReOpenFile(Handle_.Value, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
        if (!listing.Valid()) return Failure(GetLastError());
        std::vector<char> buffer(64 * 1024);
        FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
        for (;;) {
            if (!GetFileInformationByHandleEx(listing.Value, kind, buffer.data(),
                                              static_cast<DWORD>(buffer.size()))) {
                const DWORD error = GetLastError();
                if (error == ERROR_NO_MORE_FILES) return {};
                return Failure(error);
            }
            kind = FileIdBothDirectoryInfo;
            for (std::size_t offset = 0;;) {
                const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
                const std::size_t length = entry->FileNameLength / sizeof(wchar_t);
                const bool dots = (length == 1 && entry->FileName[0] == L'.') ||
                                  (length == 2 && entry->FileName[0] == L'.' && entry->FileName[1] == L'.');
                if (!dots) {
                    // For a reparse point the EA size field holds its tag.
                    const DWORD tag =
                        (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? entry->EaSize : 0;
                    entries.push_back({ToUtf8(entry->FileName, length), KindOf(entry->FileAttributes, tag)});
                }
                if (entry->NextEntryOffset == 0) break;
                offset += entry->NextEntryOffset;
            }
        }
    }

    TResult Status(const std::string& name, TEntryStatus& out) override;

    std::unique_ptr<TFolder> OpenFolder(const std::string& name, const std::string& path,
                                        TResult& why) override {
        why = {};
        std::wstring wide;
        if (!ToWide(name, wide)) {
            why = Failure(ERROR_INVALID_NAME);
            return nullptr;
        }
        THandle handle;
        DWORD error =
            OpenRelative(Handle_.Value, wide, kFolderAccess, kShareAll, kFileOpen, kDirectoryFile, handle);
        if (error != 0) {
            // Gone, or no folder now: not a folder to walk, and no error.
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_DIRECTORY)
                why = Failure(error);
            return nullptr;
        }
        return Adopt(std::move(handle), path, why, true);
    }

    std::unique_ptr<TFolder> OpenParent(const std::string& path, TResult& why) override {
        why = {};
        // No relative ".." on Windows: the parent of where this folder is now,
        // by its final path; the walk checks the identity it gets.
        std::vector<wchar_t> buffer(32768);
        DWORD length =
            GetFinalPathNameByHandleW(Handle_.Value, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0 || length >= buffer.size()) {
            why = Failure(length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
            return nullptr;
        }
        std::wstring self(buffer.data(), length);
        const std::size_t cut = self.find_last_of(L'\\');
        if (cut == std::wstring::npos) {
            why = Failure(ERROR_PATH_NOT_FOUND);
            return nullptr;
        }
        std::wstring parent = self.substr(0, cut);
        if (parent.size() >= 2 && parent.back() == L':') parent += L'\\';  // "\\?\C:" -> the drive's root
        THandle handle(CreateFileW(parent.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!handle.Valid()) {
            why = Failure(GetLastError());
            return nullptr;
        }
        return Adopt(std::move(handle), path, why, false);
    }

    std::unique_ptr<TFile> OpenFile(const std::string& name, const TFileId& expected) override;

    TResult RemoveFile(const std::string& name, const TFile& file) override {
        THandle handle;
        if (DWORD error = OpenChecked(name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                      file.Status().Id, handle))
            return Failure(error);
        DWORD error = DeleteByHandle(handle.Value);
        TObjectInfo info;
        if (error == ERROR_ACCESS_DENIED && ReadObjectInfo(handle.Value, info) == 0 &&
            (info.Attributes & FILE_ATTRIBUTE_READONLY)) {
            // A read-only file refuses deletion where the system cannot be
            // told to ignore that (before Windows 10 1809, Wine): the
            // attribute goes through this very handle, and comes back when
            // the deletion fails all the same.
            constexpr DWORD kSettable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
            const DWORD writable = info.Attributes & kSettable;
            if (SetBasicAttributes(handle.Value, writable ? writable : FILE_ATTRIBUTE_NORMAL) == 0) {
                error = DeleteByHandle(handle.Value);
                if (error)
                    SetBasicAttributes(handle.Value, info.Attributes & (kSettable | FILE_ATTRIBUTE_READONLY));
            }
        }
        return Failure(error);
    }

    TResult RenameNoReplace(const std::string& from, const std::string& to) override {
        std::wstring wideFrom, wideTo;
        if (!ToWide(from, wideFrom) || !ToWide(to, wideTo)) return Failure(ERROR_INVALID_NAME);
        THandle handle;
        if (DWORD error = OpenRelative(Handle_.Value, wideFrom, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                                       kFileOpen, 0, handle))
            return Failure(error);
        return Failure(RenameByHandle(handle.Value, Handle_.Value, wideTo, false));
    }

    TResult LinkNoReplace(const TFile& file, const std::string& name) override {
        std::wstring wide;
        if (!ToWide(name, wide) || !IsPlainName(wide)) return Failure(ERROR_INVALID_NAME);
        // A second name for the very object that is open, whatever its name
        // leads to by now.
        return Failure(
            SetNameByHandle(static_cast<const TWinFile&>(file).Handle(), Handle_.Value, wide, false, true));
    }

    std::unique_ptr<TTempFile> CreateTempFile() override {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::wstring name = RandomTempName();
            const std::string path = Join(Path_, std::string(name.begin(), name.end()));
            THandle handle;
            // Shared with nobody while it lives, so that no other scan takes it
            // for abandoned.
            DWORD error = OpenRelative(Handle_.Value, name,
                                       GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0,
                                       kFileCreate, kNonDirectoryFile, handle);
            if (error == 0) return std::make_unique<TWinTempFile>(Handle_.Value, std::move(handle), path);
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) Throw(error, path);
        }
        Throw(ERROR_FILE_EXISTS, Join(Path_, kTempPrefix + std::string("XXXXXXXX") + kTempSuffix));
    }

    bool RemoveAbandonedTempFile(const std::string& name, const TFileId& expected) override {
        // A temporary file that is being written is open without sharing:
        // this open then fails.
        THandle handle;
        std::wstring wide;
        if (!ToWide(name, wide) ||
            OpenRelative(Handle_.Value, wide, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0,
                         kFileOpen, kNonDirectoryFile, handle) != 0)
            return false;
        TObjectInfo info;
        if (ReadObjectInfo(handle.Value, info) != 0 || !(info.Id == expected) ||
            (info.Attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return false;
        SetBasicAttributes(handle.Value, FILE_ATTRIBUTE_NORMAL);
        return DeleteByHandle(handle.Value) == 0;
    }

    TResult CanCreateFiles() override {
        DWORD flags = 0;
        if (GetVolumeInformationByHandleW(Handle_.Value, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
            (flags & FILE_READ_ONLY_VOLUME))
            return Failure(ERROR_WRITE_PROTECT);
        THandle handle(
            ReOpenFile(Handle_.Value, FILE_ADD_FILE | SYNCHRONIZE, kShareAll, FILE_FLAG_BACKUP_SEMANTICS));
        return handle.Valid() ? TResult{} : Failure(GetLastError());
    }

    std::unique_ptr<TFolder> MakeFolder(const std::string& name, const std::string& path,
                                        TResult& why) override {
        why = {};
        std::wstring wide;
        if (!ToWide(name, wide)) {
            why = Failure(ERROR_INVALID_NAME);
            return nullptr;
        }
        THandle handle;
        if (DWORD error = OpenRelative(Handle_.Value, wide, kFolderAccess, kShareAll, kFileOpenIf,
                                       kDirectoryFile, handle)) {
            why = Failure(error);
            return nullptr;
        }
        std::unique_ptr<TFolder> folder = Adopt(std::move(handle), path, why, false);
        if (!folder && why.Ok()) why = Failure(ERROR_DIRECTORY);  // a link stands there
        return folder;
    }

    // Access comes from access control lists here, which owners and modes do
    // not describe; the quarantine folder a scan makes inherits those of its
    // parent. Reported as the user's own, as the interface says.
    TResult Ownership(const std::string& name, TOwnership& out) override {
        (void)name;
        out = TOwnership{};
        out.OwnedByUser = true;
        return {};
    }

    std::unique_ptr<TAppendFile> OpenForAppend(const std::string& name) override {
        const std::string path = Join(Path_, name);
        std::wstring wide;
        if (!ToWide(name, wide)) Throw(ERROR_INVALID_NAME, path);
        THandle handle;
        if (DWORD error = OpenRelative(Handle_.Value, wide, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ, kFileOpenIf, kNonDirectoryFile, handle))
            Throw(error, path);
        TObjectInfo info;
        if (DWORD error = ReadObjectInfo(handle.Value, info)) Throw(error, path);
        if (KindOf(info.Attributes, info.ReparseTag) != TEntryKind::File)
            Throw(ERROR_INVALID_PARAMETER, path);
        return std::make_unique<TWinAppendFile>(std::move(handle), path);
    }

    TResult MoveToFolder(const std::string& name, const TFile& file, TFolder& target,
                         const std::string& targetName) override {
        auto& to = static_cast<TWinFolder&>(target);
        std::wstring wideTarget;
        if (!ToWide(targetName, wideTarget)) return Failure(ERROR_INVALID_NAME);
        THandle handle;
        if (DWORD error = OpenChecked(name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                      file.Status().Id, handle))
            return Failure(error);
        DWORD error = RenameByHandle(handle.Value, to.Handle_.Value, wideTarget, false);
        if (error != ERROR_NOT_SAME_DEVICE) return Failure(error);
        // Another volume: a whole copy under a temporary name first.
        auto& source = const_cast<TWinFile&>(static_cast<const TWinFile&>(file));
        std::unique_ptr<TTempFile> copy;
        try {
            copy = to.CreateTempFile();
            std::vector<char> buffer(64 * 1024);
            for (std::uint64_t offset = 0;;) {
                const std::size_t n = source.ReadAt(offset, buffer.data(), buffer.size());
                if (n == 0) break;
                copy->Write(buffer.data(), n);
                offset += n;
            }
            copy->CopyOwnerAndMode(source, false);
        } catch (const EInOutError& failure) {
            return {failure.Code, failure.SysError};
        }
        // Named without replacing anything: the temporary file is renamed
        // through a handle of its own.
        try {
            copy->KeepAs(targetName + ".part");
        } catch (const EInOutError& failure) {
            return {failure.Code, failure.SysError};
        }
        TResult renamed = to.RenameNoReplace(targetName + ".part", targetName);
        if (!renamed.Ok()) return renamed;
        // The copy is whole and named: only now does the original go.
        return Failure(DeleteByHandle(handle.Value));
    }

private:
    static constexpr ACCESS_MASK kFolderAccess =
        FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;
    static constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

    // Opens `name` with `access` and checks it is the object `expected`.
    DWORD OpenChecked(const std::string& name, ACCESS_MASK access, const TFileId& expected, THandle& handle) {
        std::wstring wide;
        if (!ToWide(name, wide)) return ERROR_INVALID_NAME;
        if (DWORD error = OpenRelative(Handle_.Value, wide, access, kShareAll, kFileOpen, 0, handle))
            return error;
        TObjectInfo info;
        if (DWORD error = ReadObjectInfo(handle.Value, info)) return error;
        if (!(info.Id == expected)) return ERROR_FILE_NOT_FOUND;
        return 0;
    }

    // Keeps a freshly opened folder handle when it is a real folder not yet
    // walked (or, without `guardLoops`, walked already: a parent reopened);
    // a reparse point standing for another object is no folder here.
    std::unique_ptr<TFolder> Adopt(THandle handle, const std::string& path, TResult& why, bool guardLoops) {
        TObjectInfo info;
        if (DWORD error = ReadObjectInfo(handle.Value, info)) {
            why = Failure(error);
            return nullptr;
        }
        if (KindOf(info.Attributes, info.ReparseTag) != TEntryKind::Directory) return nullptr;
        // Noted and tested in one step: two threads opening one folder by two
        // names let one of them in.
        if (!Walk_->Enter(info.Id) && guardLoops) return nullptr;
        return std::make_unique<TWinFolder>(Platform_, std::move(handle), info, path, Walk_);
    }

    TWindowsPlatform& Platform_;
    THandle Handle_;
    TFileId Id_;
    std::string Path_;
    std::shared_ptr<TWalkState> Walk_;
};

// ---- the platform ---------------------------------------------------------

class TWindowsPlatform : public TPlatform {
public:
    std::unique_ptr<TFolder> OpenFolder(const std::string& path, TResult& why) override {
        why = {};
        std::wstring wide;
        if (!ToWide(path, wide)) {
            why = Failure(ERROR_INVALID_NAME);
            return nullptr;
        }
        // "C:" is the drive's root here, as "C:\" is; "" and "\" the root of
        // the current drive.
        if (wide.size() == 2 && wide[1] == L':') wide += L'\\';
        if (wide.empty()) wide = L"\\";
        std::vector<wchar_t> full(32768);
        DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0 || length >= full.size()) {
            why = Failure(length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
            return nullptr;
        }
        const std::wstring target = LongWide(std::wstring(full.data(), length));
        // The starting folder may be reached through a link; nothing below it is.
        THandle handle(CreateFileW(target.c_str(),
                                   FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!handle.Valid()) {
            why = Failure(GetLastError());
            return nullptr;
        }
        TObjectInfo info;
        if (DWORD error = ReadObjectInfo(handle.Value, info)) {
            why = Failure(error);
            return nullptr;
        }
        if (!(info.Attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            why = Failure(ERROR_DIRECTORY);
            return nullptr;
        }
        auto walk = std::make_shared<TWalkState>();
        walk->Enter(info.Id);
        return std::make_unique<TWinFolder>(*this, std::move(handle), info, path, std::move(walk));
    }

    int LookupAccount(std::uint32_t ownerId, const std::string& path, TAccount& out) override {
        if (ownerId == kOwnerUnreadable) return 201;
        if (ownerId == kOwnerMissing) return 202;
        auto key = std::make_pair(std::string(), ShareServer(path));
        std::pair<int, TAccount> found{-1, {}};  // -1: not looked up yet
        {
            std::lock_guard<std::mutex> lock(Mutex_);
            if (ownerId == 0 || ownerId > Sids_.size()) return 203;
            key.first = Sids_[ownerId - 1];  // a copy: Sids_ may grow meanwhile
            auto cached = Accounts_.find(key);
            if (cached != Accounts_.end()) found = cached->second;
        }
        if (found.first < 0) {
            // Not under the lock: the answer may have to come from a server.
            found.first = LookupUncached(key.first, key.second, found.second);
            std::lock_guard<std::mutex> lock(Mutex_);
            Accounts_.emplace(key, found);
        }
        if (found.first != 203) out = found.second;
        return found.first;
    }

    std::string ErrorText(const TResult& result) override {
        DWORD error = static_cast<DWORD>(result.SysError);
        if (error == 0) {
            switch (result.Code) {
                case 101: error = ERROR_DISK_FULL; break;
                case 80: error = ERROR_FILE_EXISTS; break;
                default: error = static_cast<DWORD>(result.Code);
            }
        }
        wchar_t* text = nullptr;
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        if (length == 0 || !text) return "I/O error " + std::to_string(error);
        std::string message = ToUtf8(text, length);
        LocalFree(text);
        // Trailing blanks, control characters and full stops, as the error box shows it.
        while (!message.empty() &&
               (static_cast<unsigned char>(message.back()) <= 32 || message.back() == '.'))
            message.pop_back();
        return message;
    }

    std::int64_t Now() override {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return UnixTime(now);
    }

    std::size_t OpenFolderLimit() override { return 256; }

    /// The owner number of the object open on `handle`, from its security
    /// descriptor (read into a buffer of 1024 bytes, as the lookup has always
    /// done; a bigger descriptor is a failed read).
    std::uint32_t OwnerOf(HANDLE handle) {
        alignas(8) char buffer[1024];
        DWORD needed = 0;
        if (!GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, buffer, sizeof buffer, &needed))
            return kOwnerUnreadable;
        PSID owner = nullptr;
        BOOL defaulted = FALSE;
        if (!GetSecurityDescriptorOwner(buffer, &owner, &defaulted) || !owner || !IsValidSid(owner))
            return kOwnerMissing;
        std::string sid(static_cast<const char*>(owner), GetLengthSid(owner));
        std::lock_guard<std::mutex> lock(Mutex_);
        auto [it, inserted] = SidIds_.try_emplace(sid, static_cast<std::uint32_t>(Sids_.size() + 1));
        if (inserted) Sids_.push_back(std::move(sid));
        return it->second;
    }

private:
    // Account name and domain from the system that holds the file (the local
    // machine, or the server of a share path), then the full name from its
    // user account information.
    static int LookupUncached(const std::string& sid, const std::string& server, TAccount& out) {
        std::wstring system;
        if (!server.empty() && !ToWide(server, system)) return 203;
        wchar_t name[100];
        wchar_t domain[100];
        DWORD nameLength = 100;
        DWORD domainLength = 100;
        SID_NAME_USE use;
        std::string sidCopy = sid;
        if (!LookupAccountSidW(system.empty() ? nullptr : system.c_str(), sidCopy.data(), name, &nameLength,
                               domain, &domainLength, &use))
            return 203;
        out.Name = ToUtf8(name, wcsnlen(name, 100));
        out.Domain = ToUtf8(domain, wcsnlen(domain, 100));
        LPBYTE info = nullptr;
        if (NetUserGetInfo(system.c_str(), name, 10, &info) != NERR_Success) {
            if (info) NetApiBufferFree(info);
            return 204;
        }
        if (info) {
            const wchar_t* full = reinterpret_cast<USER_INFO_10*>(info)->usri10_full_name;
            out.FullName = full ? ToUtf8(full, wcslen(full)) : std::string();
            NetApiBufferFree(info);
        }
        return 0;
    }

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

TResult TWinFolder::Status(const std::string& name, TEntryStatus& out) {
    std::wstring wide;
    if (!ToWide(name, wide)) return Failure(ERROR_INVALID_NAME);
    THandle handle;
    if (DWORD error = OpenRelative(Handle_.Value, wide, FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll,
                                   kFileOpen, 0, handle)) {
        // Without the right to read its owner, the rest can still be read.
        if (error != ERROR_ACCESS_DENIED || (error = OpenRelative(Handle_.Value, wide, FILE_READ_ATTRIBUTES,
                                                                  kShareAll, kFileOpen, 0, handle)))
            return Failure(error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error);
    }
    TObjectInfo info;
    if (DWORD error = ReadObjectInfo(handle.Value, info)) return Failure(error);
    out = TEntryStatus{};
    out.Kind = KindOf(info.Attributes, info.ReparseTag);
    out.Size = info.Size;
    out.Id = info.Id;
    out.ModifiedTime = info.ModifiedTime;
    out.Version = {info.Size, info.WriteTicks * 100, 0};
    out.Mode = info.Attributes;
    out.OwnerId = out.Kind == TEntryKind::File ? Platform_.OwnerOf(handle.Value) : 0;
    return {};
}

std::unique_ptr<TFile> TWinFolder::OpenFile(const std::string& name, const TFileId& expected) {
    const std::string path = Join(Path_, name);
    std::wstring wide;
    if (!ToWide(name, wide)) Throw(ERROR_INVALID_NAME, path);
    // Others may read it meanwhile, and delete or rename it (the check
    // notices); a program writing it makes the open fail with code 32.
    THandle handle;
    constexpr ULONG share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    DWORD error = OpenRelative(Handle_.Value, wide, GENERIC_READ | FILE_WRITE_ATTRIBUTES | READ_CONTROL,
                               share, kFileOpen, 0, handle);
    if (error == ERROR_ACCESS_DENIED)  // no right to change attributes: reading is enough
        error = OpenRelative(Handle_.Value, wide, GENERIC_READ | READ_CONTROL, share, kFileOpen, 0, handle);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return nullptr;
    if (error != 0) Throw(error, path);
    TObjectInfo info;
    if (DWORD failed = ReadObjectInfo(handle.Value, info)) Throw(failed, path);
    if (KindOf(info.Attributes, info.ReparseTag) != TEntryKind::File ||
        (info.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.Id == expected))
        return nullptr;
    const std::uint32_t owner = Platform_.OwnerOf(handle.Value);
    return std::make_unique<TWinFile>(std::move(handle), info, owner, path);
}

}  // namespace

void* FolderHandle(const TFolder& folder) {
    const auto* windows = dynamic_cast<const TWinFolder*>(&folder);
    return windows ? windows->Handle() : nullptr;
}

TPlatform& DefaultPlatform() {
    static TWindowsPlatform platform;
    return platform;
}

std::uint64_t ThreadWaits() {
    // Not counted here: every slow read counts as a wait.
    return 0;
}

}  // namespace vantrel
