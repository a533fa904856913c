// Watching folders on Windows: ReadDirectoryChangesW on each tree's
// starting folder, recursive, its buffer handed back to the system as soon as
// a batch of changes is taken.
#include "base/Text.h"
#include "base/WideText.h"
#include "platform/Watch.h"
#include "platform/windows/WindowsPlatform.h"

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

namespace {

// One batch of changes is read this much at a time: a fixed amount, whatever the rate.
constexpr DWORD kBufferBytes = 64 * 1024;
constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                           FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

TResult Failure(DWORD error) {
    return {static_cast<int>(error), static_cast<int>(error)};
}

// A tree watched from its starting folder.
struct TTreeHandle {
    TFolder* Root = nullptr;  // held open by the caller
    HANDLE Directory = INVALID_HANDLE_VALUE;
    OVERLAPPED Overlapped{};
    std::vector<DWORD> Buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
    ~TTreeHandle() {
        if (Directory != INVALID_HANDLE_VALUE) {
            CancelIoEx(Directory, &Overlapped);
            DWORD ignored;
            GetOverlappedResult(Directory, &Overlapped, &ignored, TRUE);
            CloseHandle(Directory);
        }
        if (Overlapped.hEvent) CloseHandle(Overlapped.hEvent);
    }
    bool Arm() {
        ResetEvent(Overlapped.hEvent);
        return ReadDirectoryChangesW(Directory, Buffer.data(), kBufferBytes, TRUE, kChanges, nullptr,
                                     &Overlapped, nullptr) != 0;
    }
};

class TDirectoryChangesWatcher : public TWatcher {
public:
    std::string Method() const override { return "ReadDirectoryChangesW"; }
    bool Recursive() const override { return true; }

    TResult Watch(TFolder& folder) override {
        for (const auto& tree : Trees_)
            if (tree->Root->Id() == folder.Id()) return {};
        auto tree = std::make_unique<TTreeHandle>();
        tree->Root = &folder;
        tree->Directory = ReOpenFile(static_cast<HANDLE>(FolderHandle(folder)), FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED);
        if (tree->Directory == INVALID_HANDLE_VALUE) return Failure(GetLastError());
        tree->Overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!tree->Overlapped.hEvent || !tree->Arm()) return Failure(GetLastError());
        Trees_.push_back(std::move(tree));
        return {};
    }

    void Wait(int milliseconds, std::vector<TWatchEvent>& out) override {
        if (Trees_.empty()) {
            Sleep(static_cast<DWORD>(milliseconds));
            return;
        }
        std::vector<HANDLE> events;
        for (const auto& tree : Trees_) events.push_back(tree->Overlapped.hEvent);
        const DWORD which = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE,
                                                   static_cast<DWORD>(milliseconds));
        if (which >= WAIT_OBJECT_0 + events.size()) return;
        TTreeHandle& tree = *Trees_[which - WAIT_OBJECT_0];
        DWORD bytes = 0;
        const bool done = GetOverlappedResult(tree.Directory, &tree.Overlapped, &bytes, FALSE) != 0;
        const DWORD error = done ? 0 : GetLastError();
        // Handed back to the system at once: what comes meanwhile goes to the new buffer.
        std::vector<DWORD> batch(tree.Buffer.begin(),
                                 tree.Buffer.begin() + (bytes + sizeof(DWORD) - 1) / sizeof(DWORD));
        const bool armed = tree.Arm();
        if (!done || bytes == 0 || error == ERROR_NOTIFY_ENUM_DIR || !armed) {
            // The system's buffer overflowed: what changed is not known.
            out.push_back({TWatchEventKind::Lost, TFileId{}, {}});
            return;
        }
        const char* at = reinterpret_cast<const char*>(batch.data());
        for (;;) {
            const auto* change = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
            Take(tree, *change, out);
            if (change->NextEntryOffset == 0) break;
            at += change->NextEntryOffset;
        }
    }

private:
    // A change named by its path below the tree's starting folder: its folder
    // is found from the starting folder name by name, never through a
    // reparse point.
    void Take(TTreeHandle& tree, const FILE_NOTIFY_INFORMATION& change, std::vector<TWatchEvent>& out) {
        const bool arrived =
            change.Action == FILE_ACTION_ADDED || change.Action == FILE_ACTION_RENAMED_NEW_NAME;
        if (!arrived && change.Action != FILE_ACTION_MODIFIED) return;
        const std::string path = Utf16ToUtf8(std::u16string_view(
            reinterpret_cast<const char16_t*>(change.FileName), change.FileNameLength / 2));
        std::vector<std::string> names;
        for (std::size_t start = 0;;) {
            const std::size_t end = path.find('\\', start);
            names.push_back(path.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        // A walk of its own from the starting folder, opened anew and checked
        // to be the one watched: a walk enters a folder once only.
        TResult why;
        std::unique_ptr<TFolder> holder = DefaultPlatform().OpenFolder(tree.Root->Path(), why);
        if (!holder || !(holder->Id() == tree.Root->Id())) return;
        for (std::size_t i = 0; i + 1 < names.size(); ++i) {
            std::unique_ptr<TFolder> next =
                holder->OpenFolder(names[i], holder->Path() + "\\" + names[i], why);
            if (!next) return;
            holder = std::move(next);
        }
        const std::string& name = names.back();
        TEntryStatus status;
        const bool isFolder = holder->Status(name, status).Ok() && status.Kind == TEntryKind::Directory;
        if (isFolder && !arrived) return;
        const TWatchEventKind kind = isFolder ? TWatchEventKind::FolderAdded
                                     : change.Action == FILE_ACTION_RENAMED_NEW_NAME
                                         ? TWatchEventKind::Closed
                                         : TWatchEventKind::Written;
        out.push_back({kind, holder->Id(), name});
    }

    std::vector<std::unique_ptr<TTreeHandle>> Trees_;
};

}  // namespace

std::unique_ptr<TWatcher> MakeWatcher(TFolder&, TWatchMethod, std::string& note, std::string&) {
    note = Tr("watching with ReadDirectoryChangesW (each tree, recursive)");
    return std::make_unique<TDirectoryChangesWatcher>();
}

}  // namespace vantrel
