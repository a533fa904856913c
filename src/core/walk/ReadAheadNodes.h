// The tree as the read-ahead knows it: the folders on the walk's path (taken
// by the walk) and the folders read ahead of it (not yet taken), with what
// they hold against the read-ahead's limits.
#pragma once

#include "platform/Platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

/// The status of one entry as a read-ahead thread read it.
struct TStatusRead {
    TResult Result;
    TEntryStatus Status;
    // Result and Status are filled: only then may the walk take them.
    std::atomic<bool> Ready{false};
    std::atomic<std::uint32_t> Prefetched{0};  // head bytes read ahead, until the walk passes the file
    // The file opened ahead for the check: kOpening while a thread opens it,
    // kOpened once File holds it, kPassed once the walk went by or the node
    // was given up (a file opened after that is closed by its thread).
    enum : int { kNoFile, kOpening, kOpened, kPassed };
    std::atomic<int> FileState{kNoFile};
    std::unique_ptr<TFile> File;
};

/// One folder of the tree. Fields without a note change under the
/// read-ahead's lock.
struct TReadAheadNode {
    std::weak_ptr<TReadAheadNode> Self;
    TReadAheadNode* Parent = nullptr;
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

    // Statuses before Claimed are read ahead or being read by a job, except
    // those the walk read itself (it asked for the entries before WalkerAt).
    std::size_t Claimed = 0;
    std::atomic<std::size_t> WalkerAt{0};

    bool Opening = false;  // a job opens and lists it
    bool Taken = false;    // the walk entered it
    std::atomic<bool> Discarded{false};
    bool Charged = false;       // holds a unit of the folder budget
    bool BytesCounted = false;  // its listing counts into TReadAheadHoldings::ListBytes
    bool InListed = false;
    std::size_t ListBytes = 0;
    std::size_t HeadBytes = 0;
    std::size_t Files = 0;      // files opened ahead of the walk
    std::size_t NextChild = 0;  // entries before it were looked at for subfolders to read
    std::vector<std::shared_ptr<TReadAheadNode>> Children;  // by entry index

    /// A new node for the subfolder at entry `index` of `parent`.
    static std::shared_ptr<TReadAheadNode> Child(TReadAheadNode* parent, std::size_t index,
                                                 const std::string& name);
};

/// The path of `node`'s subfolder `name`, built from the names up to the starting folder.
std::string ChildPath(const TReadAheadNode& node, const std::string& name);

/// True when entry `ia` of `a` comes before entry `ib` of `b` in the walk's
/// order (pre-order, entries in listing order).
bool Earlier(const TReadAheadNode* a, std::size_t ia, const TReadAheadNode* b, std::size_t ib);

/// The memory a listing of these entries holds, with its status reads.
std::size_t ListingBytes(const std::vector<TDirEntry>& entries);

/// What the nodes read ahead hold against the read-ahead's limits, and which
/// of them work can come from. Used under the read-ahead's lock.
struct TReadAheadHoldings {
    std::size_t Folders = 0;              // units of the folder budget in use
    std::size_t ListBytes = 0;            // listing bytes held ahead
    std::size_t HeadBytes = 0;            // file bytes read ahead of the walk
    std::size_t Files = 0;                // files opened ahead of the walk
    std::vector<TReadAheadNode*> Listed;  // listed nodes with an open folder

    /// The node was listed with an open folder: work may come from it.
    void AddListed(TReadAheadNode& node);
    /// Its folder was closed: no more work from it.
    void Unlist(TReadAheadNode& node);
    /// The walk took the node: its folder and listing leave the budget.
    void Take(TReadAheadNode& node);
    /// The node and everything below it are given up: their folders closed,
    /// everything they held released.
    void Discard(TReadAheadNode& node);
};

}  // namespace vantrel
