// Watching folders for files that are written or arrive: the system's part.
//
// A watcher reports entries of watched folders by the folder's identity and
// the entry's name, never by a path: the caller finds the folder again from
// the folders it holds open and acts through it. What a watcher reports is a
// hint that an entry may need a look, never a promise of what is there now.
//
// Error contract: Watch returns a TResult for a folder that cannot be watched
// and throws EWatchLimit when the system will not watch one folder more.
#pragma once

#include "platform/Platform.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel {

/// What happened to an entry of a watched folder.
enum class TWatchEventKind : std::uint8_t {
    Closed,       ///< a file was written and closed, or moved into the folder
    Written,      ///< a file was written to (and may still be open)
    FolderAdded,  ///< a folder was created in the folder or moved into it
    Lost,         ///< events of the folder were lost (no folder: of every watched folder)
    FolderGone,   ///< the folder itself is gone (removed): it is watched no more
};

/// One report of a watcher.
struct TWatchEvent {
    TWatchEventKind Kind = TWatchEventKind::Closed;
    TFileId Folder;    ///< the folder's identity; a default one with Lost: every folder
    std::string Name;  ///< the entry's name in the folder (empty with Lost)
};

/// The system will not watch one folder more; what() names the limit and how to raise it.
class EWatchLimit : public std::runtime_error {
public:
    EWatchLimit(const std::string& path, const std::string& message)
        : std::runtime_error(message), Path(path) {}
    std::string Path;  ///< the folder that could not be watched
};

class TWatcher {
public:
    virtual ~TWatcher() = default;
    /// How the system is asked, as a user reads it ("inotify", "fanotify").
    virtual std::string Method() const = 0;
    /// True when the watch of a tree's starting folder covers every folder
    /// below it: only the starting folders are then given to Watch.
    virtual bool Recursive() const { return false; }
    /// Watches the folder `folder` (open): its files and the folders added to
    /// it (with Recursive, the whole tree below it; the folder must then stay
    /// open as long as the watcher waits). A watcher that covers a whole file
    /// system does nothing for a second folder on it. Throws EWatchLimit.
    virtual TResult Watch(TFolder& folder) = 0;
    /// Waits at most `milliseconds` for reports and appends them to `out`;
    /// returns early when a signal arrives. Takes at most a fixed amount of
    /// reports at once, whatever the rate of changes.
    virtual void Wait(int milliseconds, std::vector<TWatchEvent>& out) = 0;
};

/// How the system is to be asked.
enum class TWatchMethod : std::uint8_t {
    Best,       ///< the whole file system where the process may (fanotify), otherwise per folder
    PerFolder,  ///< one watch per folder (inotify), or the system's only way
};

/// A watcher for the trees whose first folder is `root` (kept open by the
/// caller as long as the watcher lives). `note` says which way was taken and,
/// when a better one was refused, why. nullptr with the reason in `why` when
/// the system watches nothing for this process.
std::unique_ptr<TWatcher> MakeWatcher(TFolder& root, TWatchMethod method, std::string& note,
                                      std::string& why);

}  // namespace vantrel
