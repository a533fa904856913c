// Reading ahead of the walk: the threads, the budget and the hand-over to
// the walk. The tree's nodes are in ReadAheadNodes, the choice of the next
// job in ReadAheadJobs, and when threads wake or sleep in ReadAheadGovernor.
//
// Budget: a job that opens a folder holds two units of the folder budget
// while it runs (the folder it opens, and the parent it opens it in, which
// the walk may close meanwhile), a job that reads statuses one; a folder read
// ahead and not yet taken holds one. So the folders open at any time are at
// most the walk's own plus the budget.
//
// Waking: a thread takes a job only while fewer threads than the governor's
// level are at work. The walk's own reads and the threads' are timed alike.
#include "walk/ReadAhead.h"

#include <algorithm>

namespace vantrel {

std::size_t DefaultReadAheadThreads() {
    return 8;
}

TReadAhead::TReadAhead(const TReadAheadOptions& options, std::size_t folderLimit, std::size_t maxDepth,
                       const std::atomic<bool>* stop, TReadAheadClock& clock)
    : Options_(options),
      Budget_(0),
      WalkLimit_(folderLimit),
      MaxDepth_(maxDepth),
      Stop_(stop),
      Governor_(options.Threads, options.SlowRead, clock) {
    if (options.Threads < 2) return;
    // Half of the limit at most, so that the walk keeps room for its path.
    const std::size_t budget = std::min(kReadAheadFolders, folderLimit / 2);
    if (budget < 2) return;
    Budget_ = budget;
    WalkLimit_ = folderLimit - budget;
    Threads_.reserve(options.Threads);
    // Started when first woken: a walk that finds everything in the cache
    // stays a process of one thread, whose system calls on its open folders
    // cost less than those of a process whose threads share them.
    if (Governor_.Level() == 0) return;
    try {
        for (std::size_t i = 0; i < options.Threads; ++i) Threads_.emplace_back([this] { Work(); });
    } catch (...) {
        // Fewer threads than asked for read ahead all the same.
        if (Threads_.empty()) {
            Budget_ = 0;
            WalkLimit_ = folderLimit;
        }
    }
}

TReadAhead::~TReadAhead() {
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        Abandon_ = true;
    }
    WorkCv_.notify_all();
    WalkerCv_.notify_all();
    for (std::thread& thread : Threads_) thread.join();
    std::lock_guard<std::mutex> lock(Mutex_);
    if (Root_) Held_.Discard(*Root_);
    Root_.reset();
}

TReadAhead::TNode* TReadAhead::Begin(std::shared_ptr<TFolder> top, const std::string& path) {
    auto root = std::make_shared<TNode>();
    root->Self = root;
    root->Path = path;
    root->Taken = true;
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        Root_ = root;
    }
    std::vector<TDirEntry> entries;
    const std::int64_t start = Governor_.Now();
    TResult why = top->List(entries);
    WalkTimed(start, ListAllowance(entries.size()));
    std::unique_ptr<TFolder> none;
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        root->Why = why;
        root->Entries = std::move(entries);
        root->Statuses.reset(new TStatusRead[root->Entries.size()]);
        root->IsListed = true;
        if (why.Ok()) {
            root->Folder = std::move(top);
            Held_.AddListed(*root);
        }
    }
    WakeWorker();
    return root.get();
}

void TReadAhead::Listed(TNode& node, std::unique_ptr<TFolder> folder, TResult why,
                        std::vector<TDirEntry> entries) {
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        node.Opening = false;
        if (!node.Discarded) {
            node.Why = why;
            node.Entries = std::move(entries);
            node.Statuses.reset(new TStatusRead[node.Entries.size()]);
            node.IsListed = true;
            if (folder && why.Ok()) {
                node.Folder = std::move(folder);
                node.ListBytes = ListingBytes(node.Entries);
                if (!node.Taken) {
                    Held_.ListBytes += node.ListBytes;
                    node.BytesCounted = true;
                }
                Held_.AddListed(node);
            }
        }
    }
    // Closed outside the lock when it is not kept.
    folder.reset();
    WalkerCv_.notify_all();
    WakeWorker();
}

TReadAhead::TNode* TReadAhead::Enter(TNode* parent, std::size_t index, const std::string& name,
                                     const std::string& path, TFolder& parentFolder) {
    std::shared_ptr<TNode> child;
    std::int64_t waitedFrom = -1;
    bool listed = false;
    {
        std::unique_lock<std::mutex> lock(Mutex_);
        auto& children = parent->Children;
        // Folders read ahead before this one were not entered after all.
        while (!children.empty() && children.front()->Index < index) {
            Held_.Discard(*children.front());
            children.erase(children.begin());
        }
        if (!children.empty() && children.front()->Index == index) {
            child = children.front();
        } else {
            child = TNode::Child(parent, index, name);
            children.insert(children.begin(), child);
        }
        parent->NextChild = std::max(parent->NextChild, index + 1);
        // Waiting for a thread that opens it is a wait for the read too.
        if (!child->IsListed && child->Opening) {
            waitedFrom = Governor_.Now();
            WalkerCv_.wait(lock, [&] { return child->IsListed || !child->Opening; });
        }
        child->Taken = true;
        listed = child->IsListed;
        if (listed)
            Held_.Take(*child);
        else
            child->Opening = true;
    }
    if (waitedFrom < 0)
        Governor_.Ready();
    else if (Governor_.WalkWaited(waitedFrom))
        StartThreads();
    if (listed) {
        WakeWorker();
        return child.get();
    }
    // Nobody began it: opened here, as the walk without reading ahead would.
    TResult why;
    std::vector<TDirEntry> entries;
    std::unique_ptr<TFolder> folder = OpenAndList(parentFolder, *child, path, why, entries, true);
    Listed(*child, std::move(folder), why, std::move(entries));
    return child.get();
}

std::unique_ptr<TFolder> TReadAhead::OpenAndList(TFolder& parent, const TNode& node, const std::string& path,
                                                 TResult& why, std::vector<TDirEntry>& entries, bool byWalk) {
    const std::int64_t start = Governor_.Now();
    std::unique_ptr<TFolder> folder = parent.OpenFolder(node.Name, path, why);
    if (!folder) {
        Timed(start, ListAllowance(0), byWalk);
        return nullptr;
    }
    // Not to be entered: closed unlisted, and no error.
    if (Options_.EntersFolder && !Options_.EntersFolder(folder->Id())) {
        why = {};
        return nullptr;
    }
    why = folder->List(entries);
    Timed(start, ListAllowance(entries.size()), byWalk);
    return folder;
}

const std::shared_ptr<TFolder>& TReadAhead::Folder(const TNode* node) const {
    return node->Folder;
}
TResult TReadAhead::Why(const TNode* node) const {
    return node->Why;
}
const std::vector<TDirEntry>& TReadAhead::Entries(const TNode* node) const {
    return node->Entries;
}

TResult TReadAhead::Status(TNode* node, std::size_t index, TFolder& folder, TEntryStatus& out,
                           std::unique_ptr<TFile>& opened) {
    node->WalkerAt.store(index + 1);
    if (node->Statuses[index].Ready.load()) {
        Governor_.Ready();
        return TakeStatus(*node, index, out, opened);
    }
    // Not read yet: read here rather than wait for a thread that may not be
    // running now; reading ahead goes on from the next entry, and opens no
    // file the walk is at.
    node->Statuses[index].FileState.store(TStatusRead::kPassed);
    if (!Governor_.TimesWalkRead()) return folder.Status(node->Entries[index].Name, out);
    const std::int64_t start = Governor_.Now();
    TResult read = folder.Status(node->Entries[index].Name, out);
    WalkTimed(start);
    return read;
}

std::int64_t TReadAhead::ListAllowance(std::size_t entries) {
    // Opening a folder costs about a status read; listing it from the cache
    // costs a small part of one for each entry.
    return 2 + static_cast<std::int64_t>(entries / 32);
}

void TReadAhead::Timed(std::int64_t start, std::int64_t allowance, bool byWalk) {
    if (byWalk)
        WalkTimed(start, allowance);
    else
        Governor_.ThreadRead(start, allowance);
}

void TReadAhead::WalkTimed(std::int64_t start, std::int64_t allowance) {
    if (Governor_.WalkRead(start, allowance)) StartThreads();
}

void TReadAhead::StartThreads() {
    {
        // Under the lock: a thread deciding to wait sees the new level or is woken.
        std::lock_guard<std::mutex> lock(Mutex_);
        try {
            while (Threads_.size() < Governor_.Level() && !Abandon_)
                Threads_.emplace_back([this] { Work(); });
        } catch (...) {
            // The threads there are read ahead, or the walk reads alone.
        }
    }
    WorkCv_.notify_one();
}

void TReadAhead::WakeWorker() {
    if (Running_.load() < Governor_.Level()) WorkCv_.notify_one();
}

TResult TReadAhead::TakeStatus(TNode& node, std::size_t index, TEntryStatus& out,
                               std::unique_ptr<TFile>& opened) {
    TStatusRead& read = node.Statuses[index];
    // The walk is at the file: the bytes read ahead of it leave the budget.
    if (std::uint32_t bytes = read.Prefetched.exchange(0)) {
        std::lock_guard<std::mutex> lock(Mutex_);
        if (!node.Discarded) {
            Held_.HeadBytes -= bytes;
            node.HeadBytes -= bytes;
            --Held_.Files;
            --node.Files;
        }
    }
    if (read.FileState.exchange(TStatusRead::kPassed) == TStatusRead::kOpened) opened = std::move(read.File);
    out = read.Status;
    return read.Result;
}

void TReadAhead::SetFolder(TNode* node, std::shared_ptr<TFolder> folder) {
    std::shared_ptr<TFolder> old;
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        old = std::move(node->Folder);
        node->Folder = std::move(folder);
        if (!node->Folder) {
            Held_.Unlist(*node);
        } else if (!node->InListed && !node->Discarded && node->IsListed && node->Why.Ok()) {
            Held_.AddListed(*node);
        }
    }
    WakeWorker();
}

void TReadAhead::Leave(TNode* node) {
    std::shared_ptr<TNode> keep;  // freed outside the lock
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        keep = node->Self.lock();
        Held_.Discard(*node);
        if (node->Parent) {
            auto& siblings = node->Parent->Children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), keep), siblings.end());
        } else if (Root_.get() == node) {
            Root_.reset();
        }
    }
    WakeWorker();
}

void TReadAhead::Work() {
    for (;;) {
        TReadAheadJob job;
        {
            std::unique_lock<std::mutex> lock(Mutex_);
            WorkCv_.wait(lock, [&] {
                if (Abandon_.load()) return true;
                if (Stopped() || Running_.load() >= Governor_.Level()) return false;
                const TReadAheadRoom room{Held_.Folders + 2 <= Budget_ && Held_.ListBytes < kReadAheadBytes,
                                          Held_.Folders + 1 <= Budget_};
                return PickReadAheadJob(Held_.Listed, room, MaxDepth_, job);
            });
            if (Abandon_) return;
            Held_.Folders += job.Cost;
            ++Running_;
        }
        // One woken thread wakes the next while there is work: no herd.
        WakeWorker();
        Run(job);
    }
}

void TReadAhead::Run(TReadAheadJob& job) {
    TNode& node = *job.Node;
    bool listing = job.Open;
    bool readStatuses = !job.Open;
    try {
        if (job.Open) {
            // A folder the walk will not enter is left to it.
            if (!Stopped() && !node.Discarded &&
                !(Options_.SkipsFolder && Options_.SkipsFolder(job.Path, node.Name))) {
                TResult why;
                std::vector<TDirEntry> entries;
                std::unique_ptr<TFolder> folder =
                    OpenAndList(*job.Folder, node, job.Path, why, entries, false);
                job.Folder.reset();
                std::string().swap(job.Path);
                {
                    std::lock_guard<std::mutex> lock(Mutex_);
                    // Read its first statuses on from here, as one job.
                    readStatuses = folder && why.Ok() && !node.Discarded;
                    if (readStatuses) node.Claimed = job.To = std::min(entries.size(), kStatusesPerJob);
                }
                Listed(node, std::move(folder), why, std::move(entries));
                listing = false;
                std::lock_guard<std::mutex> lock(Mutex_);
                job.Folder = node.Folder;
            }
        }
        if (readStatuses && job.Folder) ReadStatuses(job.Node, job.Folder, job.From, job.To);
    } catch (...) {
        // Whatever was not read here is read by the walk itself.
    }
    std::shared_ptr<TFolder> release = std::move(job.Folder);
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        // Given up before it was listed: the walk opens it itself.
        if (listing) node.Opening = false;
        Held_.Folders -= job.Cost;
        --Running_;
        if (job.Open && node.IsListed && node.Folder && !node.Taken && !node.Discarded) {
            node.Charged = true;
            ++Held_.Folders;
        }
    }
    release.reset();
    WalkerCv_.notify_all();
    WakeWorker();
}

void TReadAhead::ReadStatuses(const std::shared_ptr<TNode>& node, const std::shared_ptr<TFolder>& folder,
                              std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (Stopped() || node->Discarded) return;
        const TDirEntry& entry = node->Entries[i];
        TStatusRead& read = node->Statuses[i];
        bool folderEntry = entry.Kind == TEntryKind::Directory;
        const bool fileEntry = entry.Kind == TEntryKind::File || entry.Kind == TEntryKind::Unknown;
        if (fileEntry) {
            const std::int64_t start = Governor_.Now();
            read.Result = folder->Status(entry.Name, read.Status);
            Governor_.ThreadRead(start);
            folderEntry = read.Result.Ok() && read.Status.Kind == TEntryKind::Directory;
            read.Ready.store(true);
        }
        if (folderEntry) {
            // A subfolder to read: wake a thread for it.
            { std::lock_guard<std::mutex> lock(Mutex_); }
            WakeWorker();
            continue;
        }
        if (!fileEntry || !read.Result.Ok() || read.Status.Kind != TEntryKind::File || !Options_.HeadBytes)
            continue;
        const std::uint64_t wanted = Options_.HeadBytes(entry.Name, read.Status);
        // The walk is at this file already: its check reads it itself.
        if (wanted == 0 || node->WalkerAt.load(std::memory_order_relaxed) > i) continue;
        const std::size_t bytes = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::min<std::uint64_t>(wanted, read.Status.Size), kReadAheadFileBytes));
        {
            std::lock_guard<std::mutex> lock(Mutex_);
            if (node->Discarded || Held_.HeadBytes + bytes > kReadAheadHeadBytes || Held_.Files >= Budget_)
                continue;
            int none = TStatusRead::kNoFile;
            if (!read.FileState.compare_exchange_strong(none, TStatusRead::kOpening)) continue;
            Held_.HeadBytes += bytes;
            node->HeadBytes += bytes;
            ++Held_.Files;
            ++node->Files;
            read.Prefetched.store(static_cast<std::uint32_t>(bytes));
        }
        // Kept for the check unless the walk went by meanwhile.
        read.File = folder->Prefetch(entry.Name, read.Status.Id, bytes);
        int opening = TStatusRead::kOpening;
        if (!read.File || !read.FileState.compare_exchange_strong(opening, TStatusRead::kOpened))
            read.File.reset();
    }
}

}  // namespace vantrel
