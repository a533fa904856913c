// Reading ahead of the walk: a small pool of I/O threads opens, lists and
// reads the status of the folders the walk will enter next, and reads the
// first bytes of the files its callback will read into the system's cache,
// while the walk itself goes on on the caller's thread, in its own order.
//
// A disk or a server share answers several requests at once; a walk that asks
// one at a time leaves it idle. The walk stays the only one that decides
// anything: it takes from here what it would otherwise have read itself, at
// the moment it would have read it, and reads it itself whatever is not ready
// and not being read. So the order of files, folders and errors is exactly
// that of the walk without reading ahead.
//
// What is read ahead stays inside the walk's rules:
// - every folder is opened relative to its parent's open folder (TFolder),
//   never by path; the walk takes the very object that was opened;
// - the folders held here count into the platform's open-folder limit: the
//   walk holds at most WalkFolderLimit(), reading ahead the rest;
// - memory is bounded: at most kReadAheadBytes of listings not yet taken by
//   the walk and kReadAheadHeadBytes of file heads read ahead of it;
// - nothing deeper than the walk's depth limit is opened;
// - the destructor abandons everything at once: no thread keeps running and
//   no folder opened here stays open once it returns.
//
// A file whose head is read ahead (TFolder::Prefetch) is opened through its
// folder and identified as the file the status read saw, as a check opens it;
// the opened file goes to the check (TFoundFile::OpenFile), which so does not
// open it again. At most as many files as folders are held open this way.
//
// The threads only read ahead while reads are slow. When the cache holds the
// tree, every read takes a few microseconds and reading it twice (ahead, then
// again by the checks) with threads competing for the cores costs more than
// it saves: the threads then stay asleep and the walk reads alone. They wake
// when the walk spends a good part of its time waiting for slow reads, and go
// back to sleep when reads turn fast (ReadAheadGovernor.h tells the rule).
#pragma once

#include "platform/Platform.h"
#include "walk/ReadAheadGovernor.h"
#include "walk/ReadAheadJobs.h"
#include "walk/ReadAheadNodes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {

/// How a walk reads ahead.
struct TReadAheadOptions {
    /// I/O threads reading ahead of the walk; 0 or 1: none, the walk reads
    /// each folder itself when it gets there.
    std::size_t Threads = 1;
    /// How many bytes from its start the walk's callback will read of a file
    /// with this name and status (0: none). Called on the I/O threads.
    std::function<std::uint64_t(const std::string& name, const TEntryStatus& status)> HeadBytes;
    /// A status read that takes longer than this (a listing: in proportion to
    /// its entries) went to the disk or the network, not to the cache (which
    /// answers in a few microseconds): the walk's waits for slow reads wake
    /// the threads. Zero: they read ahead from the start, always.
    std::chrono::nanoseconds SlowRead = std::chrono::microseconds(25);
    /// Set by the walk: true for a subfolder (full path, name) it will not
    /// enter, which is then not read ahead. Called on the I/O threads.
    std::function<bool(const std::string& path, const std::string& name)> SkipsFolder;
    /// Set by the walk: false for an opened folder it will not enter, which is
    /// then closed unlisted and handed to the walk without a folder. Called on
    /// the I/O threads and the walk's.
    std::function<bool(const TFileId& id)> EntersFolder;
};

/// The I/O threads the front ends read ahead with: enough requests in flight
/// for a local disk's queue or a server share's latency, few enough to stay
/// cheap when the cache already holds everything.
std::size_t DefaultReadAheadThreads();

/// Listings and statuses read ahead and not yet taken by the walk, at most.
inline constexpr std::size_t kReadAheadBytes = 4 * 1024 * 1024;
/// File bytes read into the cache ahead of the walk, at most.
inline constexpr std::size_t kReadAheadHeadBytes = 16 * 1024 * 1024;
/// Bytes read ahead of one file, at most.
inline constexpr std::size_t kReadAheadFileBytes = 256 * 1024;
/// Folders held open by reading ahead, at most.
inline constexpr std::size_t kReadAheadFolders = 64;

/// The read-ahead of one walk. Every call is made by the walk's thread.
class TReadAhead {
public:
    /// One folder of the tree as the read-ahead knows it.
    using TNode = TReadAheadNode;

    /// Starts the I/O threads. `folderLimit` is the platform's open-folder
    /// limit; folders deeper than `maxDepth` (the starting folder is 1) are
    /// not opened; `stop`, when given, abandons reading ahead when it
    /// becomes true.
    /// `clock` times the reads (tests script it).
    TReadAhead(const TReadAheadOptions& options, std::size_t folderLimit, std::size_t maxDepth,
               const std::atomic<bool>* stop = nullptr, TReadAheadClock& clock = SystemReadAheadClock());
    /// Abandons reading ahead: joins every thread and closes every folder it holds.
    ~TReadAhead();
    TReadAhead(const TReadAhead&) = delete;
    TReadAhead& operator=(const TReadAhead&) = delete;

    /// False when the limit leaves no room to read ahead: the walk then reads alone.
    bool Active() const { return Budget_ >= 2; }
    /// How many folders the walk itself may hold open.
    std::size_t WalkFolderLimit() const { return WalkLimit_; }

    /// Lists the starting folder, open as `top` for the path `path` (the
    /// walk's own spelling, from which the paths below it are built), here and now.
    TNode* Begin(std::shared_ptr<TFolder> top, const std::string& path);
    /// The subfolder `name` at entry `index` of `parent`, opened and listed:
    /// taken from the thread that read it (waiting for it when it is under
    /// way), or opened here relative to `parentFolder` when nobody began it.
    TNode* Enter(TNode* parent, std::size_t index, const std::string& name, const std::string& path,
                 TFolder& parentFolder);
    /// The folder (null when it could not be opened: Why tells why, code 0
    /// when it is gone or is no folder any more), the failure to open or list it.
    const std::shared_ptr<TFolder>& Folder(const TNode* node) const;
    TResult Why(const TNode* node) const;
    /// The listing, in the order the file system gave it.
    const std::vector<TDirEntry>& Entries(const TNode* node) const;
    /// The status of entry `index`: read ahead, or, when it is not yet, read
    /// now through `folder` (the node's open folder) without waiting for the
    /// threads. Entries are asked for in their order. `opened` receives the
    /// file when it was opened ahead (TFolder::Prefetch) for its check.
    TResult Status(TNode* node, std::size_t index, TFolder& folder, TEntryStatus& out,
                   std::unique_ptr<TFile>& opened);
    /// The walk closed the node's folder to stay within its limit (null), or reopened it.
    void SetFolder(TNode* node, std::shared_ptr<TFolder> folder);
    /// The walk is done with `node` and everything below it.
    void Leave(TNode* node);

private:
    void Work();
    void Run(TReadAheadJob& job);
    void ReadStatuses(const std::shared_ptr<TNode>& node, const std::shared_ptr<TFolder>& folder,
                      std::size_t from, std::size_t to);
    void Listed(TNode& node, std::unique_ptr<TFolder> folder, TResult why, std::vector<TDirEntry> entries);
    TResult TakeStatus(TNode& node, std::size_t index, TEntryStatus& out, std::unique_ptr<TFile>& opened);
    /// A read that began at `start` (governor clock) and ended now, allowed
    /// `allowance` slow-read times, by the walk's thread or a reading one.
    void Timed(std::int64_t start, std::int64_t allowance, bool byWalk);
    /// The same by the walk's thread: wakes threads when the governor says so.
    void WalkTimed(std::int64_t start, std::int64_t allowance = 1);
    /// Starts threads up to the governor's level and wakes one.
    void StartThreads();
    /// How many slow-read times opening and listing a folder of `entries`
    /// entries may take before it counts as slow.
    static std::int64_t ListAllowance(std::size_t entries);
    /// Wakes a thread when one may take work now.
    void WakeWorker();
    bool Stopped() const { return Abandon_.load() || (Stop_ && Stop_->load()); }
    std::unique_ptr<TFolder> OpenAndList(TFolder& parent, const TNode& node, const std::string& path,
                                         TResult& why, std::vector<TDirEntry>& entries, bool byWalk);

    TReadAheadOptions Options_;
    std::size_t Budget_;     // folders reading ahead may hold
    std::size_t WalkLimit_;  // folders the walk may hold
    std::size_t MaxDepth_;
    const std::atomic<bool>* Stop_;

    TReadAheadGovernor Governor_;
    mutable std::mutex Mutex_;
    std::condition_variable WorkCv_;    // work or room became available, or abandon
    std::condition_variable WalkerCv_;  // a node was listed or a job ended
    std::atomic<bool> Abandon_{false};
    TReadAheadHoldings Held_;  // under Mutex_
    std::shared_ptr<TNode> Root_;
    std::vector<std::thread> Threads_;     // grows under Mutex_ as threads are woken, until abandoned
    std::atomic<std::size_t> Running_{0};  // threads at work
};

}  // namespace vantrel
