// The tree as the read-ahead knows it.
#include "walk/ReadAheadNodes.h"

#include <algorithm>

namespace vantrel {

std::shared_ptr<TReadAheadNode> TReadAheadNode::Child(TReadAheadNode* parent, std::size_t index,
                                                      const std::string& name) {
    // Self lets job code turn a raw node pointer back into a shared_ptr (PickReadAheadJob uses
    // Self.lock()).
    auto child = std::make_shared<TReadAheadNode>();
    child->Self = child;
    child->Parent = parent;
    child->Index = index;
    child->Depth = parent->Depth + 1;
    child->Name = name;
    return child;
}

std::string ChildPath(const TReadAheadNode& node, const std::string& name) {
    std::vector<const TReadAheadNode*> chain;
    const TReadAheadNode* at = &node;
    // Climbs to the parentless starting folder, the only node with a stored Path, then appends the
    // names downward. For example, a start "/a", a node "b" below it and the name "c" give "/a",
    // "b" and "c" joined by kPathSeparator.
    for (; at->Parent; at = at->Parent) chain.push_back(at);
    std::string path = at->Path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        path.append(1, kPathSeparator).append((*it)->Name);
    return path.append(1, kPathSeparator).append(name);
}

bool Earlier(const TReadAheadNode* a, std::size_t ia, const TReadAheadNode* b, std::size_t ib) {
    bool liftedA = false, liftedB = false;
    // The deeper side is lifted to the other's depth, its index replaced by that of its ancestor's
    // entry.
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
    // Same node and same index means one lies inside that entry: a is earlier only when b alone
    // was lifted. Neither lifted gives false.
    if (a == b) {
        if (ia != ib) return ia < ib;
        // A folder's entry comes before what lies inside it.
        return !liftedA && liftedB;
    }
    // Otherwise both climb in step until they are siblings, and their entry indices decide.
    while (a->Parent != b->Parent) {
        a = a->Parent;
        b = b->Parent;
    }
    return a->Index < b->Index;
}

std::size_t ListingBytes(const std::vector<TDirEntry>& entries) {
    // Longer names add their capacity plus a terminator. Names of capacity 15 or less add nothing.
    std::size_t bytes = entries.size() * (sizeof(TDirEntry) + sizeof(TStatusRead));
    for (const TDirEntry& entry : entries)
        bytes += entry.Name.capacity() > 15 ? entry.Name.capacity() + 1 : 0;
    return bytes;
}

void TReadAheadHoldings::AddListed(TReadAheadNode& node) {
    node.InListed = true;
    Listed.push_back(&node);
}

void TReadAheadHoldings::Unlist(TReadAheadNode& node) {
    if (!node.InListed) return;
    node.InListed = false;
    // InListed guarantees the node is present, so find never returns end.
    Listed.erase(std::find(Listed.begin(), Listed.end(), &node));
}

void TReadAheadHoldings::Take(TReadAheadNode& node) {
    // The flags keep a second Take, or Discard after Take, from releasing anything twice.
    if (node.Charged) {
        node.Charged = false;
        --Folders;
    }
    if (node.BytesCounted) {
        node.BytesCounted = false;
        ListBytes -= node.ListBytes;
    }
}

void TReadAheadHoldings::Discard(TReadAheadNode& node) {
    node.Discarded = true;
    Unlist(node);
    Take(node);
    HeadBytes -= node.HeadBytes;
    node.HeadBytes = 0;
    Files -= node.Files;
    node.Files = 0;
    if (node.IsListed) {
        for (std::size_t i = 0; i < node.Entries.size(); ++i) {
            TStatusRead& read = node.Statuses[i];
            // An opened file is closed here. One still kOpening is left for its thread to close.
            if (read.FileState.exchange(TStatusRead::kPassed) == TStatusRead::kOpened) read.File.reset();
        }
    }
    node.Folder.reset();
    for (auto& child : node.Children) Discard(*child);
    node.Children.clear();
}

}  // namespace vantrel
