// Windows files: opened for reading, new ones written beside their target
// until they are kept, and the quarantine's manifest opened for appending.
#include "platform/windows/WindowsObjects.h"

#include <aclapi.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace vantrel::win {

namespace {

constexpr auto kLockWait = std::chrono::milliseconds(kLockWaitMilliseconds);
// The advisory lock is one byte far past any real data: Windows locks are
// mandatory, and one over the contents would block the scan's own reads.
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0u;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;

}  // namespace

// ---- files opened for reading ---------------------------------------------

TWinFile::TWinFile(THandle handle, const TObjectInfo& info, std::uint32_t ownerId, std::string path)
    : Handle_(std::move(handle)), Path_(std::move(path)) {
    Status_.Kind = TEntryKind::File;
    Status_.Size = info.Size;
    Status_.Id = info.Id;
    Status_.ModifiedTime = info.ModifiedTime;
    Status_.Version = {info.Size, info.WriteTicks * 100, 0};
    Status_.Mode = info.Attributes;
    Status_.OwnerId = ownerId;
}

std::size_t TWinFile::Read(char* buffer, std::size_t size) {
    const std::size_t n = ReadAt(Position_, buffer, size);
    Position_ += n;
    return n;
}

std::size_t TWinFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) {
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

void TWinFile::Close() {
    if (!Handle_.Valid()) return;  // released for the replace
    HANDLE handle = std::exchange(Handle_.Value, INVALID_HANDLE_VALUE);
    if (!CloseHandle(handle)) Throw(GetLastError(), Path_);
}

// A name can be renamed over only when no handle is open on the file it
// holds, unless the rename has POSIX semantics and every handle shares
// deletion; that holds on NTFS from Windows 10 1709 on, not on FAT, not on
// older systems, not under Wine. The handle goes, so the replace works
// everywhere; the lock goes with it, a moment before the repair is in place
// (another scan that takes the file meanwhile finds the original still at
// its name and repairs it again, which costs a second backup, not a byte).
void TWinFile::ReleaseForReplace() {
    if (Handle_.Valid() && ReadVersion(Released_).Ok()) ReleasedVersion_ = true;
    Handle_.Reset();
}

TResult TWinFile::ReadVersion(TFileVersion& out) {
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

TResult TWinFile::SetAttributes(TAttributes attributes) {
    if (!Handle_.Valid()) return Failure(ERROR_INVALID_HANDLE);
    const DWORD wanted = attributes == TAttributes::ArchiveOnly
                             ? FILE_ATTRIBUTE_ARCHIVE
                             : FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY;
    return Failure(SetBasicAttributes(Handle_.Value, wanted));
}

TResult TWinFile::Lock() {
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

std::unique_ptr<TFile> TWinFolder::OpenFile(const std::string& name, const TFileId& expected) {
    const std::string path = Join(Path_, name);
    // Others may read it meanwhile, and delete or rename it (the check
    // notices); a program writing it makes the open fail with code 32.
    constexpr ULONG share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    THandle handle;
    TObjectInfo info;
    DWORD error = OpenExpectedFile(Handle_.Value, name, GENERIC_READ | FILE_WRITE_ATTRIBUTES | READ_CONTROL,
                                   share, expected, handle, info);
    if (error == ERROR_ACCESS_DENIED)  // no right to change attributes: reading is enough
        error =
            OpenExpectedFile(Handle_.Value, name, GENERIC_READ | READ_CONTROL, share, expected, handle, info);
    // Gone, or another file now: such a file is left alone.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return nullptr;
    if (error != 0) Throw(error, path);
    const std::uint32_t owner = Platform_.OwnerOf(handle.Value);
    return std::make_unique<TWinFile>(std::move(handle), info, owner, path);
}

// ---- new files --------------------------------------------------------------

namespace {

void WriteAll(HANDLE handle, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        DWORD done = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!WriteFile(handle, data, chunk, &done, nullptr)) Throw(GetLastError(), path);
        data += done;
        size -= done;
    }
}

// Owner, group and access list of `source` given to `target` where this
// process may set them (only an administrator may give a file away).
void CopySecurity(HANDLE source, HANDLE target) {
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(source, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, &group, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return;
    if (SetSecurityInfo(target, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                        owner, group, nullptr, nullptr) != ERROR_SUCCESS) {
        // Keeps this process's account as the owner.
    }
    SetSecurityInfo(target, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
}

class TWinTempFile : public TTempFile {
public:
    TWinTempFile(HANDLE folder, THandle handle, std::string path)
        : Folder_(folder), Handle_(std::move(handle)), Path_(std::move(path)) {}
    ~TWinTempFile() override { Discard(); }

    void Write(const char* data, std::size_t size) override { WriteAll(Handle_.Value, data, size, Path_); }
    void CopyOwnerAndMode(TFile& from, bool readOnly) override;
    void KeepAs(const std::string& name) override;
    bool ReplaceIf(const std::string& name, const TFileId& expected,
                   const std::function<bool(bool renamed)>& stillWanted) override;
    void Discard() override;

private:
    bool ReplaceFreeName(const std::wstring& name);
    bool Holds(const std::string& name, const TFileId& expected) const;
    bool Discarded() {
        Discard();
        return false;
    }

    HANDLE Folder_;  // not owned: the folder outlives the files made in it
    THandle Handle_;
    std::string Path_;
    bool Kept_ = false;
};

void TWinTempFile::CopyOwnerAndMode(TFile& from, bool readOnly) {
    const HANDLE source = static_cast<TWinFile&>(from).Handle();
    CopySecurity(source, Handle_.Value);
    // The attributes the original has now: a repair has reset them to archive
    // only since the file was opened.
    TObjectInfo now;
    const DWORD current = ReadObjectInfo(source, now) == 0 ? now.Attributes : from.Status().Mode;
    DWORD attributes = current & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY |
                                  FILE_ATTRIBUTE_ARCHIVE);
    if (readOnly) attributes |= FILE_ATTRIBUTE_READONLY;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    if (DWORD error = SetBasicAttributes(Handle_.Value, attributes)) Throw(error, Path_);
}

void TWinTempFile::KeepAs(const std::string& name) {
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
// before the replace. The original's handle kept writers out until then (it
// shares no writing).
bool TWinTempFile::ReplaceIf(const std::string& name, const TFileId& expected,
                             const std::function<bool(bool renamed)>& stillWanted) {
    std::wstring wide;
    if (!ToWide(name, wide)) {
        Discard();
        Throw(ERROR_INVALID_NAME, Path_);
    }
    if (expected == TFileId{}) return stillWanted(false) ? ReplaceFreeName(wide) : Discarded();
    if (!Holds(name, expected) || !stillWanted(false)) return Discarded();
    KeepAs(name);
    return true;
}

// The name must be free: a file that took it meanwhile stays.
bool TWinTempFile::ReplaceFreeName(const std::wstring& name) {
    try {
        if (!FlushFileBuffers(Handle_.Value)) Throw(GetLastError(), Path_);
        const DWORD error = RenameByHandle(Handle_.Value, Folder_, name, false);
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

bool TWinTempFile::Holds(const std::string& name, const TFileId& expected) const {
    THandle target;
    TObjectInfo info;
    return OpenExpectedFile(Folder_, name, FILE_READ_ATTRIBUTES, kShareAll, expected, target, info) == 0;
}

void TWinTempFile::Discard() {
    if (!Handle_.Valid()) return;
    if (!Kept_) {
        SetBasicAttributes(Handle_.Value, FILE_ATTRIBUTE_NORMAL);  // a read-only file refuses deletion
        DeleteByHandle(Handle_.Value);
    }
    Handle_.Reset();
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

}  // namespace

std::unique_ptr<TTempFile> TWinFolder::CreateTempFile() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = RandomTempName();
        const std::string path = Join(Path_, std::string(name.begin(), name.end()));
        THandle handle;
        // Shared with nobody while it lives, so that no other scan takes it
        // for abandoned.
        DWORD error =
            OpenRelative(Handle_.Value, name, GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                         0, kFileCreate, kNonDirectoryFile, handle);
        if (error == 0) return std::make_unique<TWinTempFile>(Handle_.Value, std::move(handle), path);
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) Throw(error, path);
    }
    Throw(ERROR_FILE_EXISTS, Join(Path_, kTempPrefix + std::string("XXXXXXXX") + kTempSuffix));
}

bool TWinFolder::RemoveAbandonedTempFile(const std::string& name, const TFileId& expected) {
    // A temporary file that is being written is open without sharing: this
    // open then fails.
    THandle handle;
    TObjectInfo info;
    if (OpenExpectedFile(Handle_.Value, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0,
                         expected, handle, info) != 0)
        return false;
    SetBasicAttributes(handle.Value, FILE_ATTRIBUTE_NORMAL);
    return DeleteByHandle(handle.Value) == 0;
}

// ---- files appended to ------------------------------------------------------

namespace {

class TWinAppendFile : public TAppendFile {
public:
    TWinAppendFile(THandle handle, std::string path) : Handle_(std::move(handle)), Path_(std::move(path)) {}
    void Write(const char* data, std::size_t size) override { WriteAll(Handle_.Value, data, size, Path_); }
    void Sync() override {
        if (!FlushFileBuffers(Handle_.Value)) Throw(GetLastError(), Path_);
    }
    std::uint64_t Size() override {
        LARGE_INTEGER size;
        if (!GetFileSizeEx(Handle_.Value, &size)) Throw(GetLastError(), Path_);
        return static_cast<std::uint64_t>(size.QuadPart);
    }
    // Opened without sharing writes: no other process appends meanwhile.
    void Lock() override {}
    void Unlock() override {}
    void Close() override {}

private:
    THandle Handle_;
    std::string Path_;
};

}  // namespace

std::unique_ptr<TAppendFile> TWinFolder::OpenForAppend(const std::string& name) {
    const std::string path = Join(Path_, name);
    std::wstring wide;
    if (!ToWide(name, wide)) Throw(ERROR_INVALID_NAME, path);
    THandle handle;
    if (DWORD error = OpenRelative(Handle_.Value, wide, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ, kFileOpenIf, kNonDirectoryFile, handle))
        Throw(error, path);
    TObjectInfo info;
    if (DWORD error = ReadObjectInfo(handle.Value, info)) Throw(error, path);
    if (KindOf(info.Attributes, info.ReparseTag) != TEntryKind::File) Throw(ERROR_INVALID_PARAMETER, path);
    return std::make_unique<TWinAppendFile>(std::move(handle), path);
}

}  // namespace vantrel::win
