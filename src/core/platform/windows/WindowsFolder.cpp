// Windows folders: opening, listing and status reads, and the entries removed,
// renamed, linked and moved through handles checked to be the file that is open.
#include "base/Errors.h"
#include "platform/windows/WindowsObjects.h"

#include <vector>

namespace vantrel::win {

namespace {

bool IsDots(const wchar_t* name, std::size_t length) {
    return (length == 1 && name[0] == L'.') || (length == 2 && name[0] == L'.' && name[1] == L'.');
}

// Adds the entries of one block the listing filled, "." and ".." left out.
void AddEntries(const char* buffer, std::vector<TDirEntry>& entries) {
    for (std::size_t offset = 0;;) {
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
        const std::size_t length = entry->FileNameLength / sizeof(wchar_t);
        if (!IsDots(entry->FileName, length)) {
            // For a reparse point the EA size field holds its tag.
            const DWORD tag = (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? entry->EaSize : 0;
            entries.push_back({ToUtf8(entry->FileName, length), KindOf(entry->FileAttributes, tag)});
        }
        if (entry->NextEntryOffset == 0) return;
        offset += entry->NextEntryOffset;
    }
}

}  // namespace

TResult TWinFolder::List(std::vector<TDirEntry>& entries) {
    // The listing of the very folder held open, from its handle, in the order
    // the file system gives it. A handle of its own, as a listing's position
    // (and Wine's cache of the entries) belongs to the handle.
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
        AddEntries(buffer.data(), entries);
    }
}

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

namespace {

// Opens the folder `name` of `root` (never through a reparse point), or, with
// kFileOpenIf, creates it first when it does not exist. Returns the Win32 error.
DWORD OpenSubfolder(HANDLE root, const std::string& name, ULONG disposition, THandle& out) {
    std::wstring wide;
    if (!ToWide(name, wide)) return ERROR_INVALID_NAME;
    return OpenRelative(root, wide, kFolderAccess, kShareAll, disposition, kDirectoryFile, out);
}

}  // namespace

std::unique_ptr<TFolder> TWinFolder::OpenFolder(const std::string& name, const std::string& path,
                                                TResult& why) {
    why = {};
    THandle handle;
    if (DWORD error = OpenSubfolder(Handle_.Value, name, kFileOpen, handle)) {
        // Gone, or no folder now: not a folder to walk, and no error.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_DIRECTORY)
            why = Failure(error);
        return nullptr;
    }
    return Adopt(std::move(handle), path, why, true);
}

namespace {

// The path of the folder that holds the object open on `handle` now; an
// error when there is none.
DWORD ParentPath(HANDLE handle, std::wstring& parent) {
    std::vector<wchar_t> buffer(32768);
    DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= buffer.size())
        return length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    std::wstring self(buffer.data(), length);
    const std::size_t cut = self.find_last_of(L'\\');
    if (cut == std::wstring::npos) return ERROR_PATH_NOT_FOUND;
    parent = self.substr(0, cut);
    if (parent.size() >= 2 && parent.back() == L':') parent += L'\\';  // "\\?\C:" -> the drive's root
    return 0;
}

}  // namespace

std::unique_ptr<TFolder> TWinFolder::OpenParent(const std::string& path, TResult& why) {
    why = {};
    // No relative ".." on Windows: the parent of where this folder is now,
    // by its final path; the walk checks the identity it gets.
    std::wstring parent;
    if (DWORD error = ParentPath(Handle_.Value, parent)) {
        why = Failure(error);
        return nullptr;
    }
    THandle handle(CreateFileW(parent.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.Valid()) {
        why = Failure(GetLastError());
        return nullptr;
    }
    return Adopt(std::move(handle), path, why, false);
}

// Keeps a freshly opened folder handle when it is a real folder not yet
// walked (or, without `guardLoops`, walked already: a parent reopened); a
// reparse point standing for another object is no folder here.
std::unique_ptr<TFolder> TWinFolder::Adopt(THandle handle, const std::string& path, TResult& why,
                                           bool guardLoops) {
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

TResult TWinFolder::CanCreateFiles() {
    DWORD flags = 0;
    if (GetVolumeInformationByHandleW(Handle_.Value, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_READ_ONLY_VOLUME))
        return Failure(ERROR_WRITE_PROTECT);
    THandle handle(
        ReOpenFile(Handle_.Value, FILE_ADD_FILE | SYNCHRONIZE, kShareAll, FILE_FLAG_BACKUP_SEMANTICS));
    return handle.Valid() ? TResult{} : Failure(GetLastError());
}

std::unique_ptr<TFolder> TWinFolder::MakeFolder(const std::string& name, const std::string& path,
                                                TResult& why) {
    why = {};
    THandle handle;
    if (DWORD error = OpenSubfolder(Handle_.Value, name, kFileOpenIf, handle)) {
        why = Failure(error);
        return nullptr;
    }
    std::unique_ptr<TFolder> folder = Adopt(std::move(handle), path, why, false);
    if (!folder && why.Ok()) why = Failure(ERROR_DIRECTORY);  // a link stands there
    return folder;
}

// Access comes from access control lists here, which owners and modes do not
// describe; the quarantine folder a scan makes inherits those of its parent.
// Reported as the user's own, as the interface says.
TResult TWinFolder::Ownership(const std::string& name, TOwnership& out) {
    (void)name;
    out = TOwnership{};
    out.OwnedByUser = true;
    return {};
}

// ---- removing, renaming, linking and moving ----------------------------------

namespace {

constexpr ACCESS_MASK kRemoveAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

// A read-only file refuses deletion where the system cannot be told to
// ignore that (before Windows 10 1809, Wine): the attribute goes through this
// very handle, and comes back when the deletion fails all the same.
DWORD DeleteReadOnly(HANDLE handle, DWORD attributes) {
    constexpr DWORD kSettable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD writable = attributes & kSettable;
    if (SetBasicAttributes(handle, writable ? writable : FILE_ATTRIBUTE_NORMAL) != 0)
        return ERROR_ACCESS_DENIED;
    const DWORD error = DeleteByHandle(handle);
    if (error) SetBasicAttributes(handle, attributes & (kSettable | FILE_ATTRIBUTE_READONLY));
    return error;
}

}  // namespace

TResult TWinFolder::RemoveFile(const std::string& name, const TFile& file) {
    THandle handle;
    TObjectInfo info;
    if (DWORD error =
            OpenExpectedFile(Handle_.Value, name, kRemoveAccess, kShareAll, file.Status().Id, handle, info))
        return Failure(error);
    DWORD error = DeleteByHandle(handle.Value);
    if (error == ERROR_ACCESS_DENIED && ReadObjectInfo(handle.Value, info) == 0 &&
        (info.Attributes & FILE_ATTRIBUTE_READONLY))
        error = DeleteReadOnly(handle.Value, info.Attributes);
    return Failure(error);
}

TResult TWinFolder::RenameNoReplace(const std::string& from, const std::string& to) {
    std::wstring wideFrom, wideTo;
    if (!ToWide(from, wideFrom) || !ToWide(to, wideTo)) return Failure(ERROR_INVALID_NAME);
    THandle handle;
    if (DWORD error = OpenRelative(Handle_.Value, wideFrom, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                                   kFileOpen, 0, handle))
        return Failure(error);
    return Failure(RenameByHandle(handle.Value, Handle_.Value, wideTo, false));
}

TResult TWinFolder::LinkNoReplace(const TFile& file, const std::string& name) {
    std::wstring wide;
    if (!ToWide(name, wide) || !IsPlainName(wide)) return Failure(ERROR_INVALID_NAME);
    // A second name for the very object that is open, whatever its name
    // leads to by now.
    return Failure(
        SetNameByHandle(static_cast<const TWinFile&>(file).Handle(), Handle_.Value, wide, false, true));
}

TResult TWinFolder::MoveToFolder(const std::string& name, const TFile& file, TFolder& target,
                                 const std::string& targetName) {
    auto& to = static_cast<TWinFolder&>(target);
    std::wstring wideTarget;
    if (!ToWide(targetName, wideTarget)) return Failure(ERROR_INVALID_NAME);
    THandle handle;
    TObjectInfo info;
    if (DWORD error =
            OpenExpectedFile(Handle_.Value, name, kRemoveAccess, kShareAll, file.Status().Id, handle, info))
        return Failure(error);
    DWORD error = RenameByHandle(handle.Value, to.Handle(), wideTarget, false);
    if (error != ERROR_NOT_SAME_DEVICE) return Failure(error);
    return CopyThenDelete(handle.Value, file, to, targetName);
}

// Another volume: a whole copy, written beside under a temporary name and
// given `targetName` without replacing anything; only then does the original
// open on `original` go.
TResult TWinFolder::CopyThenDelete(HANDLE original, const TFile& file, TWinFolder& to,
                                   const std::string& targetName) {
    auto& source = const_cast<TWinFile&>(static_cast<const TWinFile&>(file));
    try {
        std::unique_ptr<TTempFile> copy = to.CreateTempFile();
        std::vector<char> buffer(64 * 1024);
        for (std::uint64_t offset = 0;;) {
            const std::size_t n = source.ReadAt(offset, buffer.data(), buffer.size());
            if (n == 0) break;
            copy->Write(buffer.data(), n);
            offset += n;
        }
        copy->CopyOwnerAndMode(source, false);
        if (!copy->ReplaceIf(targetName, TFileId{}, [](bool) { return true; }))
            return Failure(ERROR_ALREADY_EXISTS);
    } catch (const EInOutError& failure) {
        return {failure.Code, failure.SysError};
    }
    return Failure(DeleteByHandle(original));
}

}  // namespace vantrel::win
