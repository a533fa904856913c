// Keeping trees clean after a scan (see TreeWatch.h).
#include "scan/TreeWatch.h"

#include "base/Text.h"
#include "scan/ScanLog.h"

#include <algorithm>

namespace vantrel {

using namespace std::chrono_literals;

// How many checked files are remembered at least, whatever the queue's cap.
constexpr std::size_t kCheckedRemembered = 4096;

// A folder of a watched tree: where it is, by its parent's identity and its name.
struct TTreeWatch::TKnownFolder {
    TFileId Parent;  // unused for a tree's starting folder
    std::string Name;
    std::size_t Tree = 0;
    bool Root = false;
};

// A watched tree: its starting folder, held open, and what leaves entries out.
struct TTreeWatch::TTree {
    std::unique_ptr<TFolder> Root;
    std::string Directory;  // as the walk takes it: "" for the root of the file system
    TExcludeEvent Exclude;
};

// What a check left at a file's name.
struct TTreeWatch::TChecked {
    TFileId Id;
    TFileVersion Version;
    bool Repaired = false;  // a new file the check put there
};

bool IsOwnFileName(const std::string& name) {
    const std::size_t prefix = sizeof kTempPrefix - 1, suffix = sizeof kTempSuffix - 1;
    const bool temporary = name.size() >= prefix + suffix && name.compare(0, prefix, kTempPrefix) == 0 &&
                           name.compare(name.size() - suffix, suffix, kTempSuffix) == 0;
    // A backup ends in the suffix, or in the suffix and the number of an older one: ".~3~".
    const std::size_t backup = name.rfind(kBackupSuffix);
    if (temporary || backup == std::string::npos) return temporary;
    const std::string number = name.substr(backup + sizeof kBackupSuffix - 1);
    return number.empty() ||
           (number.size() >= 4 && number.compare(0, 2, ".~") == 0 && number.back() == '~' &&
            std::all_of(number.begin() + 2, number.end() - 1, [](char c) { return c >= '0' && c <= '9'; }));
}

namespace {

TWatchClock SteadyWatchClock() {
    return [] { return std::chrono::steady_clock::now().time_since_epoch(); };
}

}  // namespace

TTreeWatch::TTreeWatch(TWatcher& watcher, TFileFoundEvent onFile, TPlatform& fs, TTreeWatchOptions options,
                       TWatchClock clock)
    : Watcher_(watcher),
      OnFile_(std::move(onFile)),
      Fs_(fs),
      Options_(std::move(options)),
      Clock_(clock ? std::move(clock) : SteadyWatchClock()),
      Owners_(fs, [](std::int32_t, const std::string&) {}),
      Started_(fs.Now()) {
    Options_.QueueCap = std::max<std::size_t>(Options_.QueueCap, 1);
}

TTreeWatch::~TTreeWatch() = default;

bool TTreeWatch::AddTree(const std::string& directory, TExcludeEvent exclude) {
    TResult why;
    std::unique_ptr<TFolder> root =
        Fs_.OpenFolder(directory.empty() ? std::string(1, kPathSeparator) : directory, why);
    if (!root) {
        if (Options_.OnWalkError) Options_.OnWalkError(directory, Fs_.ErrorText(why));
        return false;
    }
    const std::size_t tree = Trees_.size();
    Folders_[root->Id()] = {TFileId{}, "", tree, true};
    Trees_.push_back({std::move(root), directory, std::move(exclude)});
    WatchBelow(*Trees_[tree].Root, tree, false, false);
    return true;
}

void TTreeWatch::Run() {
    while (!Stopped()) Turn(500);
}

void TTreeWatch::Turn(int milliseconds) {
    auto wait = std::chrono::milliseconds(milliseconds);
    if (!ByTime_.empty())
        wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(ByTime_.begin()->first - Now()), 0ms,
                          wait);
    std::vector<TWatchEvent> events;
    Watcher_.Wait(static_cast<int>(wait.count()), events);
    for (const TWatchEvent& event : events) Take(event);
    RescanLost();
    CheckDue();
}

void TTreeWatch::Take(const TWatchEvent& event) {
    switch (event.Kind) {
        case TWatchEventKind::Lost:
            if (event.Folder == TFileId{}) {
                if (!LostAll_ && Options_.OnRescan)
                    Options_.OnRescan("",
                                      Tr("the system lost changes; every watched folder is scanned again"));
                LostAll_ = true;
            } else if (Folders_.count(event.Folder) && Lost_.insert(event.Folder).second &&
                       Options_.OnRescan) {
                Options_.OnRescan(FullPath(event.Folder),
                                  Tr("the system lost changes; the folder is scanned again"));
            }
            return;
        case TWatchEventKind::FolderGone:
            // Forgotten, so that folders that come and go do not pile up; one
            // that is only out of the watch's sight is found again by a rescan.
            if (const auto known = Folders_.find(event.Folder);
                known != Folders_.end() && !known->second.Root)
                Folders_.erase(known);
            return;
        case TWatchEventKind::FolderAdded: {
            // Looked at at once: the files it already holds arrive without reports.
            std::unique_ptr<TFolder> holder;
            if (Folders_.count(event.Folder) == 0) return;
            if (TFolder* parent = Reopen(event.Folder, holder)) FolderAdded(*parent, event.Name);
            return;
        }
        case TWatchEventKind::Closed:
        case TWatchEventKind::Written: {
            // A file the walk leaves out is left out here too.
            const auto known = Folders_.find(event.Folder);
            if (known == Folders_.end() || IsOwnFileName(event.Name) ||
                Excluded(known->second.Tree, event.Folder, event.Name, false))
                return;
            Queue({event.Folder, event.Name},
                  Now() + (event.Kind == TWatchEventKind::Closed ? Options_.Settle : Options_.Quiet));
            return;
        }
    }
}

void TTreeWatch::Queue(const TKey& key, std::chrono::nanoseconds due) {
    auto found = Due_.find(key);
    if (found != Due_.end()) {
        ByTime_.erase({found->second, key});
        found->second = due;
        ByTime_.insert({due, key});
        return;
    }
    if (Due_.size() >= Options_.QueueCap) {
        // Too many at once: the folder is looked at whole once the reports are taken.
        if (Lost_.insert(key.first).second && Options_.OnRescan)
            Options_.OnRescan(
                FullPath(key.first),
                TrFormat("too many changes at once (%s files wait); the folder is scanned again",
                         {std::to_string(Options_.QueueCap)}));
        return;
    }
    Due_.emplace(key, due);
    ByTime_.insert({due, key});
}

void TTreeWatch::CheckDue() {
    // One folder found again serves the files of a burst in it.
    std::unique_ptr<TFolder> holder;
    TFolder* folder = nullptr;
    while (!ByTime_.empty() && !Stopped() && ByTime_.begin()->first <= Now()) {
        const TKey key = ByTime_.begin()->second;
        ByTime_.erase(ByTime_.begin());
        Due_.erase(key);
        if (!folder || !(folder->Id() == key.first)) folder = Reopen(key.first, holder);
        if (folder) CheckOne(*folder, key.second);
    }
}

void TTreeWatch::RescanLost() {
    if (LostAll_) {
        LostAll_ = false;
        Lost_.clear();
        Due_.clear();
        ByTime_.clear();
        for (std::size_t tree = 0; tree < Trees_.size() && !Stopped(); ++tree) {
            std::unique_ptr<TFolder> holder;
            if (TFolder* root = Reopen(Trees_[tree].Root->Id(), holder)) WatchBelow(*root, tree, true, true);
        }
        return;
    }
    while (!Lost_.empty() && !Stopped()) {
        const TFileId id = *Lost_.begin();
        Lost_.erase(Lost_.begin());
        // Its waiting files are checked by the scan.
        for (auto waiting = Due_.lower_bound({id, std::string()});
             waiting != Due_.end() && waiting->first.first == id;) {
            ByTime_.erase({waiting->second, waiting->first});
            waiting = Due_.erase(waiting);
        }
        const auto known = Folders_.find(id);
        if (known == Folders_.end()) continue;
        std::unique_ptr<TFolder> holder;
        if (TFolder* folder = Reopen(id, holder)) WatchBelow(*folder, known->second.Tree, true, false);
    }
}

void TTreeWatch::CheckOne(TFolder& folder, const std::string& name) {
    if (IsOwnFileName(name)) return;
    TEntryStatus status;
    if (!folder.Status(name, status).Ok() || status.Kind != TEntryKind::File) return;
    const TKey key{folder.Id(), name};
    const auto checked = Checked_.find(key);
    if (checked != Checked_.end() && checked->second.Id == status.Id &&
        checked->second.Version == status.Version)
        return;  // as the last check left it (a repaired file put in place, or nothing new)

    TFileInfo info;
    info.Dir = PathOf(folder);
    info.Name = name;
    info.Size = static_cast<std::int32_t>(static_cast<std::uint32_t>(status.Size));
    const std::string path = info.Dir + kPathSeparator + name;
    Owners_.GetFileOwner(path, &status, info.OwnerDomain, info.OwnerName, info.OwnerFullName);
    OnFile_(info, TFoundFile{folder, name, &status, Started_, Fs_});
    Checked(folder, name, &status);
}

void TTreeWatch::Checked(TFolder& folder, const std::string& name, const TEntryStatus* checked) {
    const TKey key{folder.Id(), name};
    TEntryStatus after;
    // Without a status the check looked at nothing: whatever stands there is unchecked.
    if (!checked || !folder.Status(name, after).Ok() || after.Kind != TEntryKind::File) {
        Checked_.erase(key);
        return;
    }
    // Another file at the name is the check's own repair (the checks hold the
    // original open while they put a new file in its place): its reports are
    // passed over. The same file written meanwhile is remembered as the check
    // saw it, so that the writer's report has it checked again.
    const bool repaired = !(after.Id == checked->Id);
    const TEntryStatus& seen = repaired ? after : *checked;
    const auto before = Checked_.find(key);
    const bool listed = before != Checked_.end() && before->second.Repaired == repaired;
    Checked_[key] = {seen.Id, seen.Version, repaired};
    // Repairs are remembered in an order of their own: however many clean
    // files are checked before their reports are taken (a long scan before
    // the watch), they do not push a repair out.
    if (!listed) (repaired ? RepairedOrder_ : CheckedOrder_).push_back(key);
    Forget(CheckedOrder_, false);
    Forget(RepairedOrder_, true);
}

void TTreeWatch::Forget(std::deque<TKey>& order, bool repaired) {
    while (order.size() > std::max(Options_.QueueCap, kCheckedRemembered)) {
        // A name checked again since may be listed in the other order now.
        if (const auto oldest = Checked_.find(order.front());
            oldest != Checked_.end() && oldest->second.Repaired == repaired)
            Checked_.erase(oldest);
        order.pop_front();
    }
}

TFolder* TTreeWatch::Reopen(const TFileId& id, std::unique_ptr<TFolder>& holder) {
    // The names from the tree's starting folder down to the folder.
    std::vector<std::pair<TFileId, std::string>> chain;
    TFileId at = id;
    for (;;) {
        const auto known = Folders_.find(at);
        if (known == Folders_.end() || chain.size() > kMaxWalkDepth) return nullptr;
        if (known->second.Root) break;
        chain.emplace_back(at, known->second.Name);
        at = known->second.Parent;
    }
    // The starting folder opened anew, as the scan opens it, and checked to be
    // the one watched: a walk of its own (Windows lets a walk enter a folder
    // once only).
    const TTree& tree = Trees_[Folders_.at(at).Tree];
    TResult opened;
    holder = Fs_.OpenFolder(tree.Directory.empty() ? std::string(1, kPathSeparator) : tree.Directory, opened);
    if (!holder || !(holder->Id() == at)) return nullptr;
    TFolder* folder = holder.get();
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
        TResult why;
        std::unique_ptr<TFolder> next =
            folder->OpenFolder(step->second, PathOf(*folder) + kPathSeparator + step->second, why);
        if (!next || !(next->Id() == step->first)) {
            // Moved out of the tree or replaced: forgotten; one moved within it is reported again.
            Folders_.erase(step->first);
            return nullptr;
        }
        holder = std::move(next);
        folder = holder.get();
    }
    return folder;
}

void TTreeWatch::FolderAdded(TFolder& parent, const std::string& name) {
    TEntryStatus status;
    if (!parent.Status(name, status).Ok() || status.Kind != TEntryKind::Directory) return;
    const std::size_t tree = Folders_.at(parent.Id()).Tree;
    if (Excluded(tree, parent.Id(), name, true)) return;
    // A folder known already is looked at whole too: it may have moved within
    // the trees, or be a new folder given a removed one's identity (the system
    // reuses them, and a watch of a whole file system hears of no removal).
    // Files as their last check left them are passed over.
    TResult why;
    const std::string path = PathOf(parent) + kPathSeparator + name;
    std::unique_ptr<TFolder> folder = parent.OpenFolder(name, path, why);
    if (!folder) {
        if (!why.Ok() && Options_.OnWalkError) Options_.OnWalkError(path, Fs_.ErrorText(why));
        return;
    }
    if (!(folder->Id() == status.Id)) return;
    Folders_[status.Id] = {parent.Id(), name, tree, false};
    // Everything below it arrived with it, folders still remembered from an
    // earlier stay in the trees too: what was written there meanwhile went unseen.
    WatchBelow(*folder, tree, true, true);
}

void TTreeWatch::WatchBelow(TFolder& top, std::size_t tree, bool checkFiles, bool known) {
    struct TLevel {
        std::unique_ptr<TFolder> Owned;  // null for `top`
        TFolder* Folder = nullptr;
        std::vector<TDirEntry> Entries;
        std::size_t Next = 0;
    };
    const std::uint64_t volume = Trees_[tree].Root->Id().Volume;
    const std::vector<std::uint64_t> pseudo = Fs_.PseudoFileSystems();
    std::vector<TLevel> levels;
    auto walkError = [&](const std::string& path, const TResult& why) {
        if (Options_.OnWalkError) Options_.OnWalkError(path, Fs_.ErrorText(why));
    };
    auto enter = [&](TFolder& folder, std::unique_ptr<TFolder> owned) {
        if (!Watcher_.Recursive() || Folders_.at(folder.Id()).Root)
            if (TResult watched = Watcher_.Watch(folder); !watched.Ok()) walkError(PathOf(folder), watched);
        TLevel level;
        level.Folder = &folder;
        level.Owned = std::move(owned);
        if (TResult listed = folder.List(level.Entries); !listed.Ok())
            return walkError(PathOf(folder), listed);
        levels.push_back(std::move(level));
    };
    enter(top, nullptr);
    while (!levels.empty() && !Stopped()) {
        TLevel& level = levels.back();
        if (level.Next == level.Entries.size()) {
            levels.pop_back();
            continue;
        }
        const TDirEntry entry = level.Entries[level.Next++];
        TFolder& folder = *level.Folder;
        if (entry.Kind == TEntryKind::File || entry.Kind == TEntryKind::Unknown) {
            if (checkFiles && !Excluded(tree, folder.Id(), entry.Name, false)) CheckOne(folder, entry.Name);
            if (entry.Kind == TEntryKind::File) continue;
        }
        if (entry.Kind != TEntryKind::Directory && entry.Kind != TEntryKind::Unknown) continue;
        TEntryStatus status;
        if (!folder.Status(entry.Name, status).Ok() || status.Kind != TEntryKind::Directory) continue;
        const TFileId id = status.Id;
        if (std::find(Options_.SkipFolders.begin(), Options_.SkipFolders.end(), id) !=
                Options_.SkipFolders.end() ||
            (Options_.OneFileSystem && id.Volume != volume) ||
            std::find(pseudo.begin(), pseudo.end(), id.Volume) != pseudo.end() ||
            Excluded(tree, folder.Id(), entry.Name, true))
            continue;
        const auto seen = Folders_.find(id);
        if (seen != Folders_.end() && (seen->second.Root || !known)) continue;
        const std::string path = PathOf(folder) + kPathSeparator + entry.Name;
        if (levels.size() > kMaxWalkDepth) {
            if (Options_.OnWalkError) Options_.OnWalkError(path, Tr("too deep to be watched"));
            continue;
        }
        TResult why;
        std::unique_ptr<TFolder> child = folder.OpenFolder(entry.Name, path, why);
        if (!child) {
            if (!why.Ok()) walkError(path, why);
            continue;
        }
        if (!(child->Id() == id)) continue;  // replaced meanwhile
        Folders_[id] = {folder.Id(), entry.Name, tree, false};
        TFolder& opened = *child;
        enter(opened, std::move(child));
    }
}

bool TTreeWatch::Excluded(std::size_t tree, const TFileId& parent, const std::string& name,
                          bool folder) const {
    if (!Trees_[tree].Exclude) return false;
    const std::string below = RelativePath(parent);
    return Trees_[tree].Exclude(below.empty() ? name : below + kPathSeparator + name, name, folder);
}

std::string TTreeWatch::PathOf(const TFolder& folder) const {
    const auto known = Folders_.find(folder.Id());
    return known != Folders_.end() && known->second.Root ? Trees_[known->second.Tree].Directory
                                                         : folder.Path();
}

std::string TTreeWatch::FullPath(const TFileId& id) const {
    const auto known = Folders_.find(id);
    if (known == Folders_.end()) return {};
    std::size_t tree = known->second.Tree;
    const std::string below = RelativePath(id);
    if (below.empty())
        return Trees_[tree].Directory.empty() ? std::string(1, kPathSeparator) : Trees_[tree].Directory;
    return Trees_[tree].Directory + kPathSeparator + below;
}

std::string TTreeWatch::RelativePath(const TFileId& id) const {
    std::vector<const std::string*> names;
    for (auto known = Folders_.find(id); known != Folders_.end() && !known->second.Root;
         known = Folders_.find(known->second.Parent)) {
        names.push_back(&known->second.Name);
        if (names.size() > kMaxWalkDepth) break;
    }
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!path.empty()) path += kPathSeparator;
        path += **name;
    }
    return path;
}

}  // namespace vantrel
