// Windows implementation of the file services: the platform itself. Everything
// acts relative to a folder handle the walk holds open, no reparse point
// (symbolic link, junction, mount point) ever followed below the starting
// folder (see WindowsObjects.h for where each part lives).
#include "base/Text.h"
#include "platform/windows/WindowsObjects.h"
#include "platform/windows/WindowsPlatform.h"

#include <vector>

namespace vantrel {

namespace win {

namespace {

// The full long path of a starting folder: "C:" is the drive's root here, as
// "C:\" is; "" and "\" the root of the current drive.
DWORD StartingPath(const std::string& path, std::wstring& out) {
    std::wstring wide;
    if (!ToWide(path, wide)) return ERROR_INVALID_NAME;
    if (wide.size() == 2 && wide[1] == L':') wide += L'\\';
    if (wide.empty()) wide = L"\\";
    std::vector<wchar_t> full(32768);
    DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size())
        return length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    out = LongWide(std::wstring(full.data(), length));
    return 0;
}

// Opens the folder at `target`, which may be reached through a link; its
// information in `info`.
DWORD OpenStartingFolder(const std::wstring& target, THandle& out, TObjectInfo& info) {
    THandle handle(CreateFileW(target.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.Valid()) return GetLastError();
    if (DWORD error = ReadObjectInfo(handle.Value, info)) return error;
    if (!(info.Attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
    out = std::move(handle);
    return 0;
}

}  // namespace

std::unique_ptr<TFolder> TWindowsPlatform::OpenFolder(const std::string& path, TResult& why) {
    why = {};
    std::wstring target;
    THandle handle;
    TObjectInfo info;
    DWORD error = StartingPath(path, target);
    if (error == 0) error = OpenStartingFolder(target, handle, info);
    if (error != 0) {
        why = Failure(error);
        return nullptr;
    }
    auto walk = std::make_shared<TWalkState>();
    walk->Enter(info.Id);
    return std::make_unique<TWinFolder>(*this, std::move(handle), info, path, std::move(walk));
}

std::string TWindowsPlatform::ErrorText(const TResult& result) {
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
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || !text) return TrFormat("I/O error %s", {std::to_string(error)});
    std::string message = ToUtf8(text, length);
    LocalFree(text);
    // Trailing blanks, control characters and full stops, as the error box shows it.
    while (!message.empty() && (static_cast<unsigned char>(message.back()) <= 32 || message.back() == '.'))
        message.pop_back();
    return message;
}

std::int64_t TWindowsPlatform::Now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return UnixTime(now);
}

}  // namespace win

void* FolderHandle(const TFolder& folder) {
    const auto* windows = dynamic_cast<const win::TWinFolder*>(&folder);
    return windows ? windows->Handle() : nullptr;
}

TPlatform& DefaultPlatform() {
    static win::TWindowsPlatform platform;
    return platform;
}

std::uint64_t ThreadWaits() {
    // Not counted here: every slow read counts as a wait.
    return 0;
}

}  // namespace vantrel
