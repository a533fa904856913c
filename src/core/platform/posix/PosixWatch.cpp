// Watching folders on Linux: fanotify on the whole file system where the
// process may use it, otherwise inotify on every folder.
#include "base/Text.h"
#include "platform/Watch.h"
#include "platform/posix/PosixPlatform.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace vantrel {

namespace {

// Reports are read this much at a time: a fixed amount, whatever the rate.
constexpr std::size_t kReadBytes = 64 * 1024;

TResult Failure(int error) {
    return {InOutCodeFromErrno(error), error};
}

// Waits for `fd` to be readable at most `milliseconds`; false on a timeout or a signal.
bool WaitReadable(int fd, int milliseconds) {
    pollfd wanted{fd, POLLIN, 0};
    return poll(&wanted, 1, milliseconds) > 0 && (wanted.revents & POLLIN);
}

std::string ReadSetting(const char* path) {
    std::ifstream in(path);
    std::string value;
    in >> value;
    return value.empty() ? "unknown" : value;
}

// The report of a change to the entry `name` of `folder`: a folder that
// arrived, a file closed after writing or moved in, or a file written to
// (created, linked, modified). Nothing for a folder that only changed.
void AddReport(bool isFolder, bool arrived, bool closed, const TFileId& folder, const char* name,
               std::vector<TWatchEvent>& out) {
    if (isFolder && !arrived) return;
    const TWatchEventKind kind = isFolder ? TWatchEventKind::FolderAdded
                                 : closed ? TWatchEventKind::Closed
                                          : TWatchEventKind::Written;
    out.push_back({kind, folder, name});
}

// What to say when inotify watches no folder more: the limit, its setting,
// and the user namespace's own where that is lower.
std::string WatchLimitMessage() {
    const std::string system = ReadSetting("/proc/sys/fs/inotify/max_user_watches");
    const std::string space = ReadSetting("/proc/sys/user/max_inotify_watches");
    if (space != "unknown" && system != "unknown" &&
        std::strtoull(space.c_str(), nullptr, 10) < std::strtoull(system.c_str(), nullptr, 10))
        return TrFormat(
            "the system's limit on inotify watches is reached (fs.inotify.max_user_watches = %s; "
            "this user namespace allows %s (user.max_inotify_watches)); raise it, e.g. "
            "'sysctl fs.inotify.max_user_watches=524288'",
            {system, space});
    return TrFormat(
        "the system's limit on inotify watches is reached (fs.inotify.max_user_watches = %s); "
        "raise it, e.g. 'sysctl fs.inotify.max_user_watches=524288'",
        {system});
}

class TInotifyWatcher : public TWatcher {
public:
    explicit TInotifyWatcher(int fd) : Fd_(fd) {}
    ~TInotifyWatcher() override { close(Fd_); }

    std::string Method() const override { return "inotify"; }
    int Fd() const { return Fd_; }

    TResult Watch(TFolder& folder) override {
        const int fd = FolderDescriptor(folder);
        if (fd < 0) return Failure(EBADF);
        // Through the descriptor the folder is open on: the very folder held, never a name.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int wd = inotify_add_watch(
            Fd_, self.c_str(),
            IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_ONLYDIR | IN_EXCL_UNLINK);
        if (wd < 0) {
            if (errno == ENOSPC) throw EWatchLimit(folder.Path(), WatchLimitMessage());
            return Failure(errno);
        }
        Folders_[wd] = folder.Id();
        return {};
    }

    void Wait(int milliseconds, std::vector<TWatchEvent>& out) override {
        if (!WaitReadable(Fd_, milliseconds)) return;
        alignas(inotify_event) char buffer[kReadBytes];
        const ssize_t n = read(Fd_, buffer, sizeof buffer);
        for (ssize_t at = 0; n > 0 && at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                out.push_back({TWatchEventKind::Lost, TFileId{}, {}});
                continue;
            }
            const auto folder = Folders_.find(event->wd);
            if (folder == Folders_.end()) continue;
            if (event->mask & IN_IGNORED) {
                out.push_back({TWatchEventKind::FolderGone, folder->second, {}});
                Folders_.erase(folder);
                continue;
            }
            if (event->len == 0) continue;
            AddReport(event->mask & IN_ISDIR, event->mask & (IN_CREATE | IN_MOVED_TO),
                      event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO), folder->second, event->name, out);
        }
    }

private:
    int Fd_;
    std::unordered_map<int, TFileId> Folders_;  // watch descriptor -> folder
};

// fanotify reports a folder by a file handle, opened here relative to the
// file system's folder held open; the identities of the last handles are kept.
class TFanotifyWatcher : public TWatcher {
public:
    TFanotifyWatcher(int fd, int mountFd, std::uint64_t volume) : Fd_(fd) { Mounts_[volume] = mountFd; }
    ~TFanotifyWatcher() override {
        close(Fd_);
        for (const auto& [volume, fd] : Mounts_) close(fd);
    }

    std::string Method() const override { return "fanotify"; }

    static constexpr std::uint64_t kMask =
        FAN_CLOSE_WRITE | FAN_MOVED_TO | FAN_CREATE | FAN_MODIFY | FAN_ONDIR;

    // Marks the file system that holds `folder` once; every folder on it is
    // then watched. One that cannot be marked (no file handles: an overlay,
    // some network and FUSE file systems) is watched folder by folder.
    TResult Watch(TFolder& folder) override {
        const std::uint64_t volume = folder.Id().Volume;
        if (Mounts_.count(volume)) return {};
        if (PerFolder_.count(volume)) return WatchPerFolder(folder);
        const int fd = FolderDescriptor(folder);
        if (fd < 0) return Failure(EBADF);
        if (fanotify_mark(Fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, fd, nullptr) != 0) {
            if (errno == ENOSPC)
                throw EWatchLimit(folder.Path(), Tr("the system's limit on fanotify marks is reached"));
            PerFolder_.insert(volume);
            return WatchPerFolder(folder);
        }
        const int mountFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (mountFd < 0) return Failure(errno);
        Mounts_[volume] = mountFd;
        return {};
    }

    void Wait(int milliseconds, std::vector<TWatchEvent>& out) override {
        pollfd wanted[2] = {{Fd_, POLLIN, 0}, {PerFolderFd(), POLLIN, 0}};
        if (poll(wanted, PerFolderFd() < 0 ? 1 : 2, milliseconds) <= 0) return;
        if (wanted[0].revents & POLLIN) ReadMarked(out);
        if (PerFolderFd() >= 0 && (wanted[1].revents & POLLIN)) PerFolderWatcher_->Wait(0, out);
    }

private:
    TResult WatchPerFolder(TFolder& folder) {
        if (!PerFolderWatcher_) {
            const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd < 0) return Failure(errno);
            PerFolderWatcher_ = std::make_unique<TInotifyWatcher>(fd);
        }
        return PerFolderWatcher_->Watch(folder);
    }
    int PerFolderFd() const { return PerFolderWatcher_ ? PerFolderWatcher_->Fd() : -1; }

    // Takes the reports of the marked file systems that are ready.
    void ReadMarked(std::vector<TWatchEvent>& out) {
        alignas(fanotify_event_metadata) char buffer[kReadBytes];
        const ssize_t n = read(Fd_, buffer, sizeof buffer);
        if (n <= 0) return;
        // Records follow each other at their lengths, which keep them 4-byte
        // aligned only: each part is copied out before it is read.
        const std::size_t size = static_cast<std::size_t>(n);
        constexpr std::size_t kHandleAt = offsetof(fanotify_event_info_fid, handle);
        for (std::size_t at = 0; at + sizeof(fanotify_event_metadata) <= size;) {
            fanotify_event_metadata event;
            std::memcpy(&event, buffer + at, sizeof event);
            if (event.event_len < sizeof event || event.event_len > size - at) break;
            const char* record = buffer + at;
            at += event.event_len;
            if (event.fd >= 0) close(event.fd);
            if (event.mask & FAN_Q_OVERFLOW) {
                out.push_back({TWatchEventKind::Lost, TFileId{}, {}});
                continue;
            }
            fanotify_event_info_fid info;
            if (event.event_len < sizeof event + sizeof info) continue;
            std::memcpy(&info, record + sizeof event, sizeof info);
            if (info.hdr.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME) continue;
            const char* handleBytes = record + sizeof event + kHandleAt;
            const char* end = record + event.event_len;
            // The handle, copied into storage aligned for it with room for the longest.
            alignas(file_handle) char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
            auto* handle = reinterpret_cast<file_handle*>(storage);
            if (static_cast<std::size_t>(end - handleBytes) < sizeof(file_handle)) continue;
            std::memcpy(storage, handleBytes, sizeof(file_handle));
            const std::size_t handleSize = sizeof(file_handle) + handle->handle_bytes;
            if (handle->handle_bytes > MAX_HANDLE_SZ ||
                static_cast<std::size_t>(end - handleBytes) <= handleSize)
                continue;
            std::memcpy(storage, handleBytes, handleSize);
            const char* name = handleBytes + handleSize;
            if (std::memchr(name, 0, static_cast<std::size_t>(end - name)) == nullptr) continue;
            TFileId folder;
            if (!Resolve(info.fsid, *handle, folder)) continue;
            AddReport(event.mask & FAN_ONDIR, event.mask & (FAN_CREATE | FAN_MOVED_TO),
                      event.mask & (FAN_CLOSE_WRITE | FAN_MOVED_TO), folder, name, out);
        }
    }

    // The identity of the folder a handle names, opened on a marked file system.
    bool Resolve(const __kernel_fsid_t& fsid, const file_handle& handle, TFileId& out) {
        std::string key(reinterpret_cast<const char*>(&fsid), sizeof fsid);
        key.append(reinterpret_cast<const char*>(&handle), sizeof handle + handle.handle_bytes);
        if (const auto known = Known_.find(key); known != Known_.end()) {
            Order_.splice(Order_.begin(), Order_, known->second.second);
            out = known->second.first;
            return true;
        }
        for (const auto& [volume, mountFd] : Mounts_) {
            const int fd =
                open_by_handle_at(mountFd, const_cast<file_handle*>(&handle), O_PATH | O_DIRECTORY);
            if (fd < 0) continue;
            struct stat st;
            const bool ok = fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == volume;
            close(fd);
            if (!ok) continue;
            out = {volume, static_cast<std::uint64_t>(st.st_ino)};
            Order_.push_front(key);
            Known_[key] = {out, Order_.begin()};
            if (Known_.size() > kKnownHandles) {
                Known_.erase(Order_.back());
                Order_.pop_back();
            }
            return true;
        }
        return false;
    }

    static constexpr std::size_t kKnownHandles = 4096;
    int Fd_;
    std::map<std::uint64_t, int> Mounts_;  // a marked file system -> a folder on it, held open
    std::list<std::string> Order_;         // handles, the most recently used first
    std::unordered_map<std::string, std::pair<TFileId, std::list<std::string>::iterator>> Known_;
    std::set<std::uint64_t> PerFolder_;                  // file systems that cannot be marked
    std::unique_ptr<TInotifyWatcher> PerFolderWatcher_;  // their folders' watches
};

std::unique_ptr<TWatcher> MakeFanotify(TFolder& root, std::string& refused) {
    const int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                                 O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fd < 0) {
        refused = std::strerror(errno);
        return nullptr;
    }
    const int dirFd = FolderDescriptor(root);
    if (dirFd < 0 ||
        fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, TFanotifyWatcher::kMask, dirFd, nullptr) != 0) {
        refused = std::strerror(dirFd < 0 ? EBADF : errno);
        close(fd);
        return nullptr;
    }
    const int mountFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (mountFd < 0) {
        refused = std::strerror(errno);
        close(fd);
        return nullptr;
    }
    return std::make_unique<TFanotifyWatcher>(fd, mountFd, root.Id().Volume);
}

}  // namespace

std::unique_ptr<TWatcher> MakeWatcher(TFolder& root, TWatchMethod method, std::string& note,
                                      std::string& why) {
    std::string refused;
    if (method == TWatchMethod::Best) {
        if (std::unique_ptr<TWatcher> watcher = MakeFanotify(root, refused)) {
            note = Tr("watching with fanotify (the whole file system, reports resolved inside the tree)");
            return watcher;
        }
    }
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        if (errno == EMFILE)
            why += TrFormat(" (the limit is fs.inotify.max_user_instances = %s)",
                            {ReadSetting("/proc/sys/fs/inotify/max_user_instances")});
        return nullptr;
    }
    note = refused.empty()
               ? std::string(Tr("watching with inotify (every folder)"))
               : TrFormat("watching with inotify (every folder); fanotify refused: %s", {refused});
    return std::make_unique<TInotifyWatcher>(fd);
}

}  // namespace vantrel
