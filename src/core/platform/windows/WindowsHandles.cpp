// Windows errors, names and handles: what the files, folders and accounts of
// the Windows platform share.
#include "base/Errors.h"
#include "base/WideText.h"
#include "platform/windows/WindowsObjects.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vantrel::win {

// ---- errors ---------------------------------------------------------------

int CodeOf(DWORD error) {
    // Both disk-full errors map to one code and already-exists to another; every other Win32 error
    // passes through as its own number, and success stays 0.
    switch (error) {
        case ERROR_SUCCESS: return 0;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return 101;
        case ERROR_ALREADY_EXISTS: return 80;
        default: return static_cast<int>(error);
    }
}

// Keeps the mapped code and the raw Win32 number side by side; callers pass a zero result straight
// through it, as in Failure(DeleteByHandle(...)).
TResult Failure(DWORD error) {
    return {CodeOf(error), static_cast<int>(error)};
}

// Same mapping as Failure, with the path added so the thrown error names the file it concerns.
[[noreturn]] void Throw(DWORD error, const std::string& path) {
    throw EInOutError(CodeOf(error), path, static_cast<int>(error));
}

DWORD ErrorOfStatus(NTSTATUS status) {
    return RtlNtStatusToDosError(status);
}

// ---- text -----------------------------------------------------------------

bool ToWide(const std::string& text, std::wstring& out) {
    // A text that is not valid UTF-8 gives false and leaves `out` untouched; each UTF-16 unit is
    // copied one to one into wchar_t, which holds 16 bits on Windows.
    std::optional<std::u16string> wide = Utf8ToUtf16(text);
    if (!wide) return false;
    out.assign(wide->begin(), wide->end());
    return true;
}

// `length` counts wchar_t units, not bytes, so callers holding a byte length divide it by
// sizeof(wchar_t) first.
std::string ToUtf8(const wchar_t* text, std::size_t length) {
    std::u16string wide(text, text + length);
    return Utf16ToUtf8(wide);
}

std::wstring LongWide(const std::wstring& full) {
    std::u16string wide(full.begin(), full.end());
    std::u16string longPath = LongPath(wide);
    return std::wstring(longPath.begin(), longPath.end());
}

// Adds a backslash only when `dir` does not already end in a separator: "C:\a" and "b" give
// "C:\a\b", while "C:\" and "b" give "C:\b".
std::string Join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
    return dir + "\\" + name;
}

// Exactly one path component: no empty name, no "." or "..", and no separator of either kind, so a
// relative open cannot climb out of its root or into a subfolder.
bool IsPlainName(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/") == std::wstring::npos;
}

// ---- handles --------------------------------------------------------------

DWORD OpenRelative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, THandle& out, ULONG attributes) {
    // The name is resolved against the open `root` handle, not a path string, so a folder renamed
    // meanwhile still receives the open.
    if (!IsPlainName(name)) return ERROR_INVALID_NAME;
    UNICODE_STRING objectName;
    objectName.Buffer = const_cast<PWSTR>(name.c_str());
    // UNICODE_STRING lengths are in bytes, without a terminator.
    objectName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    objectName.MaximumLength = objectName.Length;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &objectName, OBJ_CASE_INSENSITIVE, root, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    // Every open adds SYNCHRONIZE and the same three option flags to what the caller asks for, so
    // all opens on this platform share them.
    NTSTATUS status =
        NtCreateFile(&handle, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share, disposition,
                     options | kSynchronousIo | kOpenReparsePoint | kOpenForBackup, nullptr, 0);
    // A negative NTSTATUS is an error; it becomes a Win32 code so callers can compare it with the
    // ERROR_ constants.
    if (status < 0) return ErrorOfStatus(status);
    out = THandle(handle);
    return 0;
}

std::int64_t UnixTime(const FILETIME& time) {
    const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    // FILETIME counts 100-ns ticks from 1601; 11644473600 is the number of seconds from 1601 to
    // 1970, so 116444736000000000 ticks gives 0.
    return static_cast<std::int64_t>(ticks / 10000000ull) - 11644473600ll;
}

DWORD ReadObjectInfo(HANDLE handle, TObjectInfo& out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return GetLastError();
    out.Attributes = info.dwFileAttributes;
    // Volume serial plus the 64-bit file index: two names of one file give the same Id, which is
    // what OpenExpectedFile compares.
    out.Id = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    out.Size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    out.ModifiedTime = UnixTime(info.ftLastWriteTime);
    // Raw ticks, kept unrounded; callers multiply them by 100 for the version they compare.
    out.WriteTicks = static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                               info.ftLastWriteTime.dwLowDateTime);
    // Reset first so a reused TObjectInfo carries no tag over; when the query fails the tag stays
    // 0, which IsNameSurrogate counts as a link.
    out.ReparseTag = 0;
    if (out.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag;
        if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
            out.ReparseTag = tag.ReparseTag;
    }
    return 0;
}

namespace {

/// Symbolic links, junctions and mount points stand for another object: they
/// are never entered or opened through.
bool IsNameSurrogate(DWORD attributes, DWORD tag) {
    // A reparse point whose tag is unknown (0) is treated as a surrogate, so a failed tag read
    // errs toward not entering it.
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || IsReparseTagNameSurrogate(tag));
}

}  // namespace

TEntryKind KindOf(DWORD attributes, DWORD tag) {
    // Surrogates and devices are tested before the directory bit, so a junction, which also has
    // that bit, is Other.
    if (IsNameSurrogate(attributes, tag) || (attributes & FILE_ATTRIBUTE_DEVICE)) return TEntryKind::Other;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? TEntryKind::Directory : TEntryKind::File;
}

DWORD OpenExpectedFile(HANDLE root, const std::string& name, ACCESS_MASK access, ULONG share,
                       const TFileId& expected, THandle& out, TObjectInfo& info) {
    std::wstring wide;
    if (!ToWide(name, wide)) return ERROR_INVALID_NAME;
    THandle handle;
    if (DWORD error = OpenRelative(root, wide, access, share, kFileOpen, 0, handle)) return error;
    if (DWORD error = ReadObjectInfo(handle.Value, info)) return error;
    // Any reparse point is refused here, even one KindOf calls File, and another file at the name
    // reads as not found, so callers treat it as gone; `out` is set only on success.
    if (KindOf(info.Attributes, info.ReparseTag) != TEntryKind::File ||
        (info.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.Id == expected))
        return ERROR_FILE_NOT_FOUND;
    out = std::move(handle);
    return 0;
}

DWORD SetBasicAttributes(HANDLE handle, DWORD attributes) {
    // Attributes of 0 would also mean unchanged, which is why callers pass FILE_ATTRIBUTE_NORMAL
    // instead of 0.
    FILE_BASIC_INFO basic{};  // zero times: left as they are
    basic.FileAttributes = attributes;
    return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) ? 0 : GetLastError();
}

// The NT calls themselves: they take every form on every system that has it,
// and Wine's Win32 layer passes fewer on.
DWORD DeleteByHandle(HANDLE handle) {
    IO_STATUS_BLOCK io{};
    // The extended request is tried first; on any failure the plain delete flag follows, which a
    // read-only file still refuses, so RemoveFile clears the attribute and calls this again.
    ULONG flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
    NTSTATUS status = NtSetInformationFile(handle, &io, &flags, sizeof flags, kFileDispositionInformationEx);
    if (status >= 0) return 0;
    BOOLEAN remove = TRUE;
    status = NtSetInformationFile(handle, &io, &remove, sizeof remove, kFileDispositionInformation);
    return status >= 0 ? 0 : ErrorOfStatus(status);
}

DWORD SetNameByHandle(HANDLE handle, HANDLE root, const std::wstring& name, bool replace, bool link) {
    if (!IsPlainName(name)) return ERROR_INVALID_NAME;
    // Header up to FileName plus the name's bytes; the buffer is never smaller than the whole
    // struct, so a short name still leaves room for every field.
    const std::size_t bytes = offsetof(TFileRenameInformation, FileName) + name.size() * sizeof(wchar_t);
    std::vector<char> buffer(std::max(bytes, sizeof(TFileRenameInformation)), 0);
    auto* info = reinterpret_cast<TFileRenameInformation*>(buffer.data());
    info->RootDirectory = root;
    info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    NTSTATUS status;
    // Only a replacing rename tries the extended form; if that fails, the flags are cleared and
    // the classic call below runs with ReplaceIfExists.
    if (!link && replace) {
        // Replacing a read-only target too, where the system can.
        info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly;
        status = NtSetInformationFile(handle, &io, info, static_cast<ULONG>(bytes), kFileRenameInformationEx);
        if (status >= 0) return 0;
        info->Flags = 0;
    }
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    // Non-replacing renames and links take this path only, the link flag choosing the information
    // class.
    status = NtSetInformationFile(handle, &io, info, static_cast<ULONG>(bytes),
                                  link ? kFileLinkInformation : kFileRenameInformation);
    return status >= 0 ? 0 : ErrorOfStatus(status);
}

DWORD RenameByHandle(HANDLE handle, HANDLE root, const std::wstring& name, bool replace) {
    return SetNameByHandle(handle, root, name, replace, false);
}

}  // namespace vantrel::win
