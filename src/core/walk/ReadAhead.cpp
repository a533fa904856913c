// Reading ahead of the walk.
//
// The tree is known here as nodes: the folders on the walk's path (taken by
// the walk) and the folders read ahead of it (not yet taken). A job either
// opens and lists a subfolder of a listed node and then reads the status of
// its entries, or reads the statuses of a listed node that nobody reads yet.
// Jobs are picked in the walk's order: of all the work that can be done, the
// one the walk will need first.
//
// Budget: a job that opens a folder holds two units of the folder budget
// while it runs (the folder it opens, and the parent it opens it in, which
// the walk may close meanwhile), a job that reads statuses one; a folder read
// ahead and not yet taken holds one. So the folders open at any time are at
// most the walk's own plus the budget.
//
// Waking: a thread takes a job only while fewer than Level_ threads are at
// work. Level_ rises by one with each slow read that follows another within
// kSlowTogether (one slow read alone may be the machine being busy), and
// falls by one after each kQuiet without a slow read. The walk's own reads
// and the threads' are timed alike; a walk that finds everything ready times
// nothing and leaves the level where it is until the quiet spell passes.
#include "walk/ReadAhead.h"

#include <algorithm>

namespace vantrel {

namespace {

struct TStatusRead {
    TResult Result;
    TEntryStatus Status;
    // Result and Status are filled: only then may the walk take them. Done
    // alone does not say so: a job that starts where the walk is moves Done
    // past the entry the walk is reading itself.
    std::atomic<bool> Ready{false};
    std::atomic<std::uint32_t> Prefetched{0};  // head bytes read ahead, until the walk passes the file
};

constexpr std::int64_t kSlowTogether = 10'000'000;  // nanoseconds
constexpr std::int64_t kQuiet = 20'000'000;
constexpr std::size_t kTimedEvery = 8;  // of the walk's own status reads

// The calling thread's waits when it last looked (ThreadWaits).
thread_local std::uint64_t tWaitsSeen = 0;

std::int64_t Ticks(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

std::size_t DefaultReadAheadThreads() {
    return 8;
}

struct TReadAhead::TNode {
    std::weak_ptr<TNode> Self;
    TNode* Parent = nullptr;
    std::size_t Index = 0;  // the entry in the parent's listing
    std::size_t Depth = 1;  // the starting folder is 1
    std::string Name;
    // The starting folder's path. The others' are built from the names when
    // a job opens them (the walk holds its own): a deep path is not kept
    // once per level.
    std::string Path;

    // Set once when listed, then read without the lock.
    bool IsListed = false;
    std::shared_ptr<TFolder> Folder;  // null once closed or given up
    TResult Why;
    std::vector<TDirEntry> Entries;
    std::unique_ptr<TStatusRead[]> Statuses;

    // Statuses before Done are read ahead, except those the walk read itself
    // (it asked for the entries before WalkerAt).
    std::atomic<std::size_t> Done{0};
    std::atomic<std::size_t> WalkerAt{0};

    bool Opening = false;  // a job opens and lists it
    bool Working = false;  // a job reads its statuses
    bool Taken = false;    // the walk entered it
    std::atomic<bool> Discarded{false};
    bool Charged = false;       // holds a unit of the folder budget
    bool BytesCounted = false;  // its listing counts into Bytes_
    bool InListed = false;
    std::size_t ListBytes = 0;
    std::size_t HeadBytes = 0;
    std::size_t NextChild = 0;                     // entries before it were looked at for subfolders to read
    std::vector<std::shared_ptr<TNode>> Children;  // by entry index
};

struct TReadAhead::TJob {
    std::shared_ptr<TNode> Node;
    std::shared_ptr<TFolder> Folder;  // opening: the parent's folder; reading statuses: the node's
    std::string Path;                 // opening: the folder's path
    bool Open = false;
    std::size_t From = 0;
    std::size_t Cost = 0;
};

namespace {

using TNode = TReadAhead::TNode;

// True when entry `ia` of `a` comes before entry `ib` of `b` in the walk's
// order (pre-order, entries in listing order).
bool Earlier(const TNode* a, std::size_t ia, const TNode* b, std::size_t ib) {
    bool liftedA = false, liftedB = false;
    while (a->Depth > b->Depth) {
        ia = a->Index;
        a = a->Parent;
        liftedA = true;
    }
    while (b->Depth > a->Depth) {
        ib = b->Index;
        b = b->Parent;
        liftedB = true;
    }
    if (a == b) {
        if (ia != ib) return ia < ib;
        // A folder's entry comes before what lies inside it.
        return !liftedA && liftedB;
    }
    while (a->Parent != b->Parent) {
        a = a->Parent;
        b = b->Parent;
    }
    return a->Index < b->Index;
}

std::size_t ListingBytes(const std::vector<TDirEntry>& entries) {
    std::size_t bytes = entries.size() * (sizeof(TDirEntry) + sizeof(TStatusRead));
    for (const TDirEntry& entry : entries)
        bytes += entry.Name.capacity() > 15 ? entry.Name.capacity() + 1 : 0;
    return bytes;
}

// The path of `node`'s subfolder `name`, built from the names up to the starting folder.
std::string ChildPath(const TNode& node, const std::string& name) {
    std::vector<const TNode*> chain;
    const TNode* at = &node;
    for (; at->Parent; at = at->Parent) chain.push_back(at);
    std::string path = at->Path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        path.append(1, kPathSeparator).append((*it)->Name);
    return path.append(1, kPathSeparator).append(name);
}

}  // namespace

TReadAhead::TReadAhead(const TReadAheadOptions& options, std::size_t folderLimit, std::size_t maxDepth,
                       const std::atomic<bool>* stop)
    : Options_(options), Budget_(0), WalkLimit_(folderLimit), MaxDepth_(maxDepth), Stop_(stop) {
    if (options.Threads < 2) return;
    tWaitsSeen = ThreadWaits();
    const std::int64_t now = Ticks(TClock::now());
    LastSlow_ = now - kSlowTogether - 1;
    LastChange_ = now;
    if (options.SlowRead.count() <= 0) Level_ = options.Threads;
    // Half of the limit at most, so that the walk keeps room for its path.
    const std::size_t budget = std::min(kReadAheadFolders, folderLimit / 2);
    if (budget < 2) return;
    Budget_ = budget;
    WalkLimit_ = folderLimit - budget;
    Threads_.reserve(options.Threads);
    // Started when first woken: a walk that finds everything in the cache
    // stays a process of one thread, whose system calls on its open folders
    // cost less than those of a process whose threads share them.
    if (Level_.load() == 0) return;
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
    if (Root_) Discard(*Root_);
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
    const TClock::time_point start = TClock::now();
    TResult why = top->List(entries);
    Timed(start, ListAllowance(entries.size()));
    std::unique_ptr<TFolder> none;
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        root->Why = why;
        root->Entries = std::move(entries);
        root->Statuses.reset(new TStatusRead[root->Entries.size()]);
        root->IsListed = true;
        if (why.Ok()) {
            root->Folder = std::move(top);
            root->InListed = true;
            Listed_.push_back(root.get());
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
                    Bytes_ += node.ListBytes;
                    node.BytesCounted = true;
                }
                node.InListed = true;
                Listed_.push_back(&node);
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
    {
        std::unique_lock<std::mutex> lock(Mutex_);
        auto& children = parent->Children;
        // Folders read ahead before this one were not entered after all.
        while (!children.empty() && children.front()->Index < index) {
            Discard(*children.front());
            children.erase(children.begin());
        }
        if (!children.empty() && children.front()->Index == index) {
            child = children.front();
        } else {
            child = std::make_shared<TNode>();
            child->Self = child;
            child->Parent = parent;
            child->Index = index;
            child->Depth = parent->Depth + 1;
            child->Name = name;
            children.insert(children.begin(), child);
        }
        parent->NextChild = std::max(parent->NextChild, index + 1);
        WalkerCv_.wait(lock, [&] { return child->IsListed || !child->Opening; });
        child->Taken = true;
        if (child->IsListed) {
            if (child->Charged) {
                child->Charged = false;
                --Held_;
            }
            if (child->BytesCounted) {
                child->BytesCounted = false;
                Bytes_ -= child->ListBytes;
            }
            lock.unlock();
            if (Level_.load()) Cool(Ticks(TClock::now()));
            WakeWorker();
            return child.get();
        }
        child->Opening = true;
    }
    // Nobody began it: opened here, as the walk without reading ahead would.
    TResult why;
    std::vector<TDirEntry> entries;
    std::unique_ptr<TFolder> folder = OpenAndList(parentFolder, *child, path, why, entries);
    Listed(*child, std::move(folder), why, std::move(entries));
    return child.get();
}

std::unique_ptr<TFolder> TReadAhead::OpenAndList(TFolder& parent, const TNode& node, const std::string& path,
                                                 TResult& why, std::vector<TDirEntry>& entries) {
    const TClock::time_point start = TClock::now();
    std::unique_ptr<TFolder> folder = parent.OpenFolder(node.Name, path, why);
    if (!folder) {
        Timed(start, ListAllowance(0));
        return nullptr;
    }
    // Not to be entered: closed unlisted, and no error.
    if (Options_.EntersFolder && !Options_.EntersFolder(folder->Id())) {
        why = {};
        return nullptr;
    }
    why = folder->List(entries);
    Timed(start, ListAllowance(entries.size()));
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

TResult TReadAhead::Status(TNode* node, std::size_t index, TFolder& folder, TEntryStatus& out) {
    node->WalkerAt.store(index + 1);
    if (node->Done.load() > index && node->Statuses[index].Ready.load()) {
        if (Level_.load()) Cool(Ticks(TClock::now()));
        return TakeStatus(*node, index, out);
    }
    // Not read yet: read here rather than wait for a thread that may not be
    // running now; reading ahead goes on from the next entry. One read in
    // kTimedEvery is timed: reading the clock costs a good part of a status
    // read from the cache, and a slow disk makes most reads slow.
    if (index % kTimedEvery != 0) return folder.Status(node->Entries[index].Name, out);
    const TClock::time_point start = TClock::now();
    TResult read = folder.Status(node->Entries[index].Name, out);
    Timed(start, Options_.SlowRead);
    return read;
}

std::chrono::nanoseconds TReadAhead::ListAllowance(std::size_t entries) const {
    // Opening a folder costs about a status read; listing it from the cache
    // costs a small part of one for each entry.
    return Options_.SlowRead * (2 + entries / 32);
}

void TReadAhead::Timed(TClock::time_point start, std::chrono::nanoseconds allowance) {
    if (Options_.SlowRead.count() <= 0) return;
    const TClock::time_point end = TClock::now();
    const std::int64_t now = Ticks(end);
    if (end - start < allowance) return Cool(now);
    // Slow because the thread waited for the read, or because another
    // process had the processor (a busy machine): only the first is a slow
    // disk. The count is looked at after slow reads only; a wait for a lock
    // since the last look counts too, which errs towards reading ahead.
    const std::uint64_t waits = ThreadWaits();
    const bool waited = waits == 0 || waits != tWaitsSeen;
    tWaitsSeen = waits;
    if (!waited) return Cool(now);
    const std::int64_t last = LastSlow_.exchange(now);
    if (now - last > kSlowTogether || Level_.load() >= Options_.Threads) return;
    {
        // Under the lock: a thread deciding to wait sees the new level or is woken.
        std::lock_guard<std::mutex> lock(Mutex_);
        if (Level_.load() < Options_.Threads) ++Level_;
        LastChange_ = now;
        if (Threads_.size() < Level_.load() && !Abandon_) {
            try {
                Threads_.emplace_back([this] { Work(); });
            } catch (...) {
                // The threads there are read ahead, or the walk reads alone.
            }
        }
    }
    WorkCv_.notify_one();
}

void TReadAhead::Cool(std::int64_t now) {
    if (Options_.SlowRead.count() <= 0) return;
    std::size_t level = Level_.load();
    if (level == 0 || now - LastSlow_.load() < kQuiet) return;
    std::int64_t changed = LastChange_.load();
    if (now - changed < kQuiet || !LastChange_.compare_exchange_strong(changed, now)) return;
    // Threads at work finish their job and then wait.
    Level_.compare_exchange_strong(level, level - 1);
}

void TReadAhead::WakeWorker() {
    if (Running_.load() < Level_.load()) WorkCv_.notify_one();
}

TResult TReadAhead::TakeStatus(TNode& node, std::size_t index, TEntryStatus& out) {
    TStatusRead& read = node.Statuses[index];
    // The walk is at the file: the bytes read ahead of it leave the budget.
    if (std::uint32_t bytes = read.Prefetched.exchange(0)) {
        std::lock_guard<std::mutex> lock(Mutex_);
        if (!node.Discarded) {
            HeadBytes_ -= bytes;
            node.HeadBytes -= bytes;
        }
    }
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
            Unlist(*node);
        } else if (!node->InListed && !node->Discarded && node->IsListed && node->Why.Ok()) {
            node->InListed = true;
            Listed_.push_back(node);
        }
    }
    WakeWorker();
}

void TReadAhead::Leave(TNode* node) {
    std::shared_ptr<TNode> keep;  // freed outside the lock
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        keep = node->Self.lock();
        Discard(*node);
        if (node->Parent) {
            auto& siblings = node->Parent->Children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), keep), siblings.end());
        } else if (Root_.get() == node) {
            Root_.reset();
        }
    }
    WakeWorker();
}

void TReadAhead::Unlist(TNode& node) {
    if (!node.InListed) return;
    node.InListed = false;
    Listed_.erase(std::find(Listed_.begin(), Listed_.end(), &node));
}

void TReadAhead::Discard(TNode& node) {
    node.Discarded = true;
    Unlist(node);
    if (node.Charged) {
        node.Charged = false;
        --Held_;
    }
    if (node.BytesCounted) {
        node.BytesCounted = false;
        Bytes_ -= node.ListBytes;
    }
    HeadBytes_ -= node.HeadBytes;
    node.HeadBytes = 0;
    node.Folder.reset();
    for (auto& child : node.Children) Discard(*child);
    node.Children.clear();
}

bool TReadAhead::PickJob(TJob& job) {
    TNode* best = nullptr;
    std::size_t bestIndex = 0;
    bool bestOpens = false;
    const bool roomToOpen = Held_ + 2 <= Budget_ && Bytes_ < kReadAheadBytes;
    const bool roomToRead = Held_ + 1 <= Budget_;
    for (TNode* node : Listed_) {
        const std::size_t count = node->Entries.size();
        const std::size_t done = node->Done.load();
        if (roomToRead && !node->Working) {
            const std::size_t from = std::max(done, node->WalkerAt.load());
            if (from < count && (!best || Earlier(node, from, best, bestIndex))) {
                best = node;
                bestIndex = from;
                bestOpens = false;
            }
        }
        if (!roomToOpen || node->Depth > MaxDepth_) continue;
        // The next subfolder, as the walk will tell it: by the listing, or
        // by the status where the listing did not say.
        std::size_t& next = node->NextChild;
        bool known = true;
        for (; next < count; ++next) {
            const TEntryKind kind = node->Entries[next].Kind;
            if (kind == TEntryKind::Directory) break;
            if (kind != TEntryKind::Unknown || next < node->WalkerAt.load()) continue;
            if (next >= done) {
                known = false;
                break;
            }
            const TStatusRead& read = node->Statuses[next];
            // Not read by a thread: the walk reads it, and opens it itself.
            if (!read.Ready.load()) continue;
            if (read.Result.Ok() && read.Status.Kind == TEntryKind::Directory) break;
        }
        if (known && next < count && (!best || Earlier(node, next, best, bestIndex))) {
            best = node;
            bestIndex = next;
            bestOpens = true;
        }
    }
    if (!best) return false;
    if (bestOpens) {
        auto child = std::make_shared<TNode>();
        child->Self = child;
        child->Parent = best;
        child->Index = bestIndex;
        child->Depth = best->Depth + 1;
        child->Name = best->Entries[bestIndex].Name;
        job.Path = ChildPath(*best, child->Name);
        child->Opening = true;
        best->Children.push_back(child);
        best->NextChild = bestIndex + 1;
        job.Node = std::move(child);
        job.Open = true;
        job.Cost = 2;
    } else {
        job.Node = best->Self.lock();
        job.Open = false;
        job.From = std::max(best->Done.load(), best->WalkerAt.load());
        job.Cost = 1;
        best->Done.store(job.From);
        best->Working = true;
    }
    job.Folder = best->Folder;
    Held_ += job.Cost;
    return true;
}

void TReadAhead::Work() {
    for (;;) {
        TJob job;
        {
            std::unique_lock<std::mutex> lock(Mutex_);
            WorkCv_.wait(lock, [&] {
                return Abandon_.load() || (!Stopped() && Running_.load() < Level_.load() && PickJob(job));
            });
            if (Abandon_) return;
            ++Running_;
        }
        // One woken thread wakes the next while there is work: no herd.
        WakeWorker();
        // Waiting for the job is no slow read.
        if (Options_.SlowRead.count() > 0) tWaitsSeen = ThreadWaits();
        Run(job);
    }
}

void TReadAhead::Run(TJob& job) {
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
                std::unique_ptr<TFolder> folder = OpenAndList(*job.Folder, node, job.Path, why, entries);
                job.Folder.reset();
                std::string().swap(job.Path);
                {
                    std::lock_guard<std::mutex> lock(Mutex_);
                    // Read its statuses on from here, as one job.
                    readStatuses = folder && why.Ok() && !node.Discarded;
                    node.Working = readStatuses;
                }
                Listed(node, std::move(folder), why, std::move(entries));
                listing = false;
                std::lock_guard<std::mutex> lock(Mutex_);
                job.Folder = node.Folder;
            }
        }
        if (readStatuses && job.Folder) ReadStatuses(job.Node, job.Folder, job.From);
    } catch (...) {
        // Whatever was not read here is read by the walk itself.
    }
    std::shared_ptr<TFolder> release = std::move(job.Folder);
    {
        std::lock_guard<std::mutex> lock(Mutex_);
        // Given up before it was listed: the walk opens it itself.
        if (listing) node.Opening = false;
        node.Working = false;
        Held_ -= job.Cost;
        --Running_;
        if (job.Open && node.IsListed && node.Folder && !node.Taken && !node.Discarded) {
            node.Charged = true;
            ++Held_;
        }
    }
    release.reset();
    WalkerCv_.notify_all();
    WakeWorker();
}

void TReadAhead::ReadStatuses(const std::shared_ptr<TNode>& node, const std::shared_ptr<TFolder>& folder,
                              std::size_t from) {
    const std::size_t count = node->Entries.size();
    for (std::size_t i = from; i < count; ++i) {
        if (Stopped() || node->Discarded) return;
        const TDirEntry& entry = node->Entries[i];
        TStatusRead& read = node->Statuses[i];
        bool folderEntry = entry.Kind == TEntryKind::Directory;
        const bool fileEntry = entry.Kind == TEntryKind::File || entry.Kind == TEntryKind::Unknown;
        if (fileEntry) {
            const TClock::time_point start = TClock::now();
            read.Result = folder->Status(entry.Name, read.Status);
            Timed(start, Options_.SlowRead);
            folderEntry = read.Result.Ok() && read.Status.Kind == TEntryKind::Directory;
            read.Ready.store(true);
        }
        node->Done.store(i + 1);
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
            if (node->Discarded || HeadBytes_ + bytes > kReadAheadHeadBytes) continue;
            HeadBytes_ += bytes;
            node->HeadBytes += bytes;
            read.Prefetched.store(static_cast<std::uint32_t>(bytes));
        }
        folder->Prefetch(entry.Name, read.Status.Id, bytes);
    }
}

}  // namespace vantrel
