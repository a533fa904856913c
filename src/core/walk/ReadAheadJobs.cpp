// The job choice of the read-ahead.
#include "walk/ReadAheadJobs.h"

#include <algorithm>

namespace vantrel {

namespace {

// The next subfolder of `node` to read ahead, as the walk will tell it: by
// the listing, or by the status where the listing did not say. False when
// none is known yet.
bool NextSubfolder(TReadAheadNode& node, std::size_t& index) {
    const std::size_t count = node.Entries.size();
    std::size_t& next = node.NextChild;
    for (; next < count; ++next) {
        const TEntryKind kind = node.Entries[next].Kind;
        if (kind == TEntryKind::Directory) break;
        if (kind != TEntryKind::Unknown || next < node.WalkerAt.load()) continue;
        // Not read yet: known when it is.
        const TStatusRead& read = node.Statuses[next];
        if (next >= node.Claimed || !read.Ready.load()) return false;
        if (read.Result.Ok() && read.Status.Kind == TEntryKind::Directory) break;
    }
    index = next;
    return next < count;
}

}  // namespace

bool PickReadAheadJob(const std::vector<TReadAheadNode*>& listed, TReadAheadRoom room, std::size_t maxDepth,
                      TReadAheadJob& job) {
    TReadAheadNode* best = nullptr;
    std::size_t bestIndex = 0;
    bool bestOpens = false;
    for (TReadAheadNode* node : listed) {
        if (room.ToRead) {
            const std::size_t from = std::max(node->Claimed, node->WalkerAt.load());
            if (from < node->Entries.size() && (!best || Earlier(node, from, best, bestIndex))) {
                best = node;
                bestIndex = from;
                bestOpens = false;
            }
        }
        if (!room.ToOpen || node->Depth > maxDepth) continue;
        std::size_t next = 0;
        if (NextSubfolder(*node, next) && (!best || Earlier(node, next, best, bestIndex))) {
            best = node;
            bestIndex = next;
            bestOpens = true;
        }
    }
    if (!best) return false;
    if (bestOpens) {
        const std::string& name = best->Entries[bestIndex].Name;
        auto child = TReadAheadNode::Child(best, bestIndex, name);
        job.Path = ChildPath(*best, name);
        child->Opening = true;
        best->Children.push_back(child);
        best->NextChild = bestIndex + 1;
        job.Node = std::move(child);
        job.Open = true;
        job.Cost = 2;
    } else {
        job.Node = best->Self.lock();
        job.Open = false;
        job.From = std::max(best->Claimed, best->WalkerAt.load());
        job.To = std::min(best->Entries.size(), job.From + kStatusesPerJob);
        job.Cost = 1;
        best->Claimed = job.To;
    }
    job.Folder = best->Folder;
    return true;
}

}  // namespace vantrel
