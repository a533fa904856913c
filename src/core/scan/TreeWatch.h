// Keeping trees clean after a scan: every file that is written and closed, or
// moved into a watched tree, is handed to the same callback as the walk's,
// once its writer is done with it.
//
// The trees' folders are known by identity: each one's parent and name are
// kept, and a folder is found again by opening its tree's starting folder as
// the scan opens it (checked to be the one watched), then the names below it
// one by one, never following a link, each checked to be the folder recorded.
// A report of a folder that cannot be found that way (moved out of the tree,
// replaced) is dropped, and so is a folder the system says was removed.
//
// Reports are coalesced: a file is handed over once after it was closed and
// nothing more happened to it for TTreeWatchOptions::Settle, or after it was
// written and left quiet for Quiet. At most QueueCap files wait at once; a
// report past that, or one the system says it lost, makes its folder (or the
// whole trees) be scanned again, and that is said through OnRescan. Memory is
// bounded by the cap and the number of folders, whatever the rate of reports.
//
// The files the checks write (temporary files, backups, a repaired file put
// at its name) are not handed over again: temporary and backup names are
// recognised by their form, and a file that still is what it was when its
// check ended (same identity, same version) is passed over.
#pragma once

#include "platform/Platform.h"
#include "platform/Watch.h"
#include "walk/OwnerLookup.h"
#include "walk/TreeWalk.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

/// A monotonic clock; tests drive their own.
using TWatchClock = std::function<std::chrono::nanoseconds()>;

struct TTreeWatchOptions {
    /// How many files may wait to be checked at once.
    std::size_t QueueCap = 65536;
    /// How long a closed file must stay untouched before it is checked.
    std::chrono::milliseconds Settle{200};
    /// How long a file written but not closed must stay quiet before it is checked.
    std::chrono::milliseconds Quiet{2000};
    /// The caller's stop request: Run returns after the file in hand.
    const std::atomic<bool>* Stop = nullptr;
    /// Folders with these identities are not watched (the quarantine's).
    std::vector<TFileId> SkipFolders;
    /// Folders on another file system than their tree's starting folder are not watched.
    bool OneFileSystem = false;
    /// A folder (or "" for every watched tree) is scanned again, and why.
    std::function<void(const std::string& path, const std::string& reason)> OnRescan;
    /// A folder that could not be opened, listed or watched.
    TWalkErrorEvent OnWalkError;
};

class TTreeWatch {
public:
    TTreeWatch(TWatcher& watcher, TFileFoundEvent onFile, TPlatform& fs = DefaultPlatform(),
               TTreeWatchOptions options = {}, TWatchClock clock = {});
    ~TTreeWatch();
    TTreeWatch(const TTreeWatch&) = delete;
    TTreeWatch& operator=(const TTreeWatch&) = delete;

    /// Watches every folder of the tree below `directory` (as the walk takes
    /// it) that `exclude` leaves in. Returns false, said through OnWalkError,
    /// when its starting folder cannot be opened. Throws EWatchLimit.
    bool AddTree(const std::string& directory, TExcludeEvent exclude = {});
    /// Takes reports and checks files until the stop request is set. Throws
    /// what the callback throws, and EWatchLimit.
    void Run();
    /// One turn of Run: waits at most `milliseconds` (less when a file falls
    /// due sooner) for reports, takes them, scans again what must be, and
    /// checks the files that are due.
    void Turn(int milliseconds);

    /// The file `name` of `folder`, of status `checked` (null when unknown),
    /// was just checked (by the scan before the watch): a new file the check
    /// put there is not checked again for its own reports; the same file
    /// written since is, when its report comes, and so is whatever stands
    /// there when the status was unknown (the check looked at nothing).
    void Checked(TFolder& folder, const std::string& name, const TEntryStatus* checked);

    /// Files waiting to be checked.
    std::size_t Waiting() const { return Due_.size(); }
    /// Folders known in the watched trees.
    std::size_t Folders() const { return Folders_.size(); }

private:
    using TKey = std::pair<TFileId, std::string>;  // a folder and an entry's name
    struct TKnownFolder;
    struct TTree;
    struct TChecked;

    void Take(const TWatchEvent& event);
    void Queue(const TKey& key, std::chrono::nanoseconds due);
    void CheckDue();
    void RescanLost();
    void CheckOne(TFolder& folder, const std::string& name);
    /// Forgets the oldest names of `order` (of repairs or not) past the cap.
    void Forget(std::deque<TKey>& order, bool repaired);
    /// Finds the folder `id` again from its tree's starting folder: that
    /// folder itself, or one opened into `holder`; null when it is not there.
    TFolder* Reopen(const TFileId& id, std::unique_ptr<TFolder>& holder);
    /// Watches `folder` and, depth first, the folders below it; with
    /// `checkFiles`, hands their files over; with `known`, also goes below
    /// folders watched already.
    void WatchBelow(TFolder& folder, std::size_t tree, bool checkFiles, bool known);
    void FolderAdded(TFolder& parent, const std::string& name);
    bool Excluded(std::size_t tree, const TFileId& parent, const std::string& name, bool folder) const;
    std::string RelativePath(const TFileId& id) const;
    /// The path of a folder as the walk builds it, and of a known one for messages.
    std::string PathOf(const TFolder& folder) const;
    std::string FullPath(const TFileId& id) const;
    std::chrono::nanoseconds Now() const { return Clock_(); }
    bool Stopped() const { return Options_.Stop && *Options_.Stop; }

    TWatcher& Watcher_;
    TFileFoundEvent OnFile_;
    TPlatform& Fs_;
    TTreeWatchOptions Options_;
    TWatchClock Clock_;
    std::vector<TTree> Trees_;
    std::map<TFileId, TKnownFolder> Folders_;
    // Files waiting, by when they fall due.
    std::map<TKey, std::chrono::nanoseconds> Due_;
    std::set<std::pair<std::chrono::nanoseconds, TKey>> ByTime_;
    // Folders to scan again; everything when LostAll_.
    std::set<TFileId> Lost_;
    bool LostAll_ = false;
    // What the last checks left at their names; the names of clean checks
    // and of repairs, each oldest first.
    std::map<TKey, TChecked> Checked_;
    std::deque<TKey> CheckedOrder_, RepairedOrder_;
    TOwnerLookup Owners_;  // the owner lookup, as the walk does it
    std::int64_t Started_ = 0;
};

/// True for the names of the files the checks write themselves: temporary
/// files and backups (older ones numbered), in exactly their forms.
bool IsOwnFileName(const std::string& name);

}  // namespace vantrel
