// The job choice of the read-ahead: of all the work that can be done now, the
// one the walk will need first.
#pragma once

#include "walk/ReadAheadNodes.h"

#include <cstddef>
#include <memory>

namespace vantrel {

/// Statuses read by one job at most: several threads read the statuses of
/// one folder at once, for a server that answers every status apart.
inline constexpr std::size_t kStatusesPerJob = 16;

/// One piece of work for a read-ahead thread: open and list a subfolder of a
/// listed node and then read the statuses of its first entries, or read the
/// statuses of the next entries of a listed node that nobody reads yet.
struct TReadAheadJob {
    std::shared_ptr<TReadAheadNode> Node;
    std::shared_ptr<TFolder> Folder;  // opening: the parent's folder; reading statuses: the node's
    std::string Path;                 // opening: the folder's path
    bool Open = false;
    std::size_t From = 0;  // the statuses to read: From to To, To excluded
    std::size_t To = 0;
    std::size_t Cost = 0;  // units of the folder budget it holds while it runs
};

/// What the budget leaves room for.
struct TReadAheadRoom {
    bool ToOpen = false;  // a folder may be opened (two units, and listing bytes)
    bool ToRead = false;  // statuses may be read (one unit)
};

/// Picks the job among `listed` that the walk will need first, and marks it
/// taken in the nodes (a folder to open becomes a new child node, Opening).
/// Folders deeper than `maxDepth` are not opened. False when there is none.
/// Under the read-ahead's lock.
bool PickReadAheadJob(const std::vector<TReadAheadNode*>& listed, TReadAheadRoom room, std::size_t maxDepth,
                      TReadAheadJob& job);

}  // namespace vantrel
