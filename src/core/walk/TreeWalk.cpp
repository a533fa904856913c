// The directory walker.
#include "walk/TreeWalk.h"

#include "base/Errors.h"
#include "base/Text.h"

#include <algorithm>

namespace vantrel {

/// One folder on the path from the starting folder to the folder in hand.
struct TScanOneDir::TLevel {
    std::shared_ptr<TFolder> Folder;  // null while closed to stay within the open-folder limit
    TFileId Id;                       // to recognise the folder when it is reopened
    std::vector<TDirEntry> Entries;   // without read-ahead; with it, the node holds the listing
    TReadAhead::TNode* Node = nullptr;
    std::size_t Next = 0;        // the entry to visit next
    std::size_t PathLength = 0;  // the length of this folder's path in Path_
};

void ScanDirectory(const std::string& Dir, const TFileFoundEvent& OnFileFound, TPlatform& Fs,
                   const TWalkErrorEvent& OnWalkError) {
    TWalkOptions options;
    options.OnWalkError = OnWalkError;
    ScanDirectory(Dir, OnFileFound, Fs, options);
}

void ScanDirectory(const std::string& Dir, const TFileFoundEvent& OnFileFound, TPlatform& Fs,
                   const TWalkOptions& Options) {
    TScanOneDir top(Dir, OnFileFound, Fs);
    top.Options = Options;
    top.Scan();
}

std::string ScanDirectoryFromText(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    if (end > begin && text[end - 1] == kPathSeparator) --end;
    return text.substr(begin, end - begin);
}

TScanOneDir::TScanOneDir(std::string Dir, TFileFoundEvent OnFileFound, TPlatform& Fs)
    : Dir_(std::move(Dir)),
      OnFileFound_(std::move(OnFileFound)),
      Fs_(Fs),
      Owners_(Fs, [this](std::int32_t code, const std::string& message) { ReportError(code, message); }) {}

TScanOneDir::~TScanOneDir() = default;

bool TScanOneDir::Excluded(const std::string& name, bool folder) const {
    if (!Options.Exclude) return false;
    // Path_ holds the folder in hand; the entry's path below the starting folder follows it.
    const std::size_t top = Dir_.size() + 1;
    if (Path_.size() > top)
        Relative_.assign(Path_, top).append(1, kPathSeparator).append(name);
    else
        Relative_.assign(name);
    return Options.Exclude(Relative_, name, folder);
}

const std::vector<TDirEntry>& TScanOneDir::Listing(const TLevel& level) const {
    return level.Node ? Ahead_->Entries(level.Node) : level.Entries;
}

// Another file system, a pseudo file system or the quarantine: not entered,
// not even listed.
bool TScanOneDir::EntersFolder(const TFileId& id) const {
    return !(Options.OneFileSystem && id.Volume != Volume_) &&
           std::find(Pseudo_.begin(), Pseudo_.end(), id.Volume) == Pseudo_.end() &&
           std::find(Options.SkipFolders.begin(), Options.SkipFolders.end(), id) == Options.SkipFolders.end();
}

void TScanOneDir::Scan() {
    if (!OnWalkError) OnWalkError = Options.OnWalkError;
    if (Stopped()) return;
    Started_ = Fs_.Now();
    FolderLimit_ = std::max<std::size_t>(Fs_.OpenFolderLimit(), 2);
    Path_ = Dir_;
    InfoDirCurrent_ = false;
    // An empty directory stands for the root: its entries' paths begin with the separator.
    const std::string top = Dir_.empty() ? std::string(1, kPathSeparator) : Dir_;
    TResult why;
    std::unique_ptr<TFolder> folder = Fs_.OpenFolder(top, why);
    if (!folder) return WalkError(top, why);
    Volume_ = folder->Id().Volume;
    if (Options.SkipPseudoFileSystems) {
        Pseudo_ = Fs_.PseudoFileSystems();
        std::erase(Pseudo_, Volume_);  // started on one: walked
    }
    // The read-ahead ends with this call, however it ends: its threads are
    // joined and its folders closed before Scan returns or throws.
    struct TAheadScope {
        std::unique_ptr<TReadAhead>& Ahead;
        ~TAheadScope() { Ahead.reset(); }
    } aheadScope{Ahead_};
    if (Options.ReadAhead.Threads > 1) {
        TReadAheadOptions ahead = Options.ReadAhead;
        ahead.EntersFolder = [this](const TFileId& id) { return EntersFolder(id); };
        if (Options.Exclude) {
            ahead.SkipsFolder = [this, top = Dir_.size() + 1](const std::string& path,
                                                              const std::string& name) {
                return Options.Exclude(path.size() > top ? path.substr(top) : name, name, true);
            };
        }
        Ahead_ = std::make_unique<TReadAhead>(ahead, FolderLimit_, kMaxWalkDepth, Options.Stop);
        if (Ahead_->Active())
            FolderLimit_ = Ahead_->WalkFolderLimit();
        else
            Ahead_.reset();
    }
    std::vector<TLevel> levels(1);
    levels[0].Id = folder->Id();
    levels[0].PathLength = Path_.size();
    if (Ahead_) {
        levels[0].Folder = std::move(folder);
        levels[0].Node = Ahead_->Begin(levels[0].Folder, Path_);
        if (TResult listed = Ahead_->Why(levels[0].Node); !listed.Ok()) return WalkError(top, listed);
    } else {
        if (TResult listed = folder->List(levels[0].Entries); !listed.Ok()) return WalkError(top, listed);
        levels[0].Folder = std::move(folder);
    }
    OpenFolders_ = 1;
    OpenPathBytes_ = Path_.size();
    FirstMaybeOpen_ = 0;
    if (Options.OnFolderEntered) Options.OnFolderEntered(top);

    while (!levels.empty() && !Stopped()) {
        TLevel& level = levels.back();
        const std::vector<TDirEntry>& entries = Listing(level);
        if (level.Next == entries.size()) {
            LeaveFolder(levels);
            continue;
        }
        const std::size_t index = level.Next++;
        const TDirEntry& entry = entries[index];
        TEntryKind kind = entry.Kind;
        TEntryStatus status;
        bool haveStatus = false;
        std::unique_ptr<TFile> opened;  // by the read-ahead, for the check
        if (kind == TEntryKind::File || kind == TEntryKind::Unknown) {
            // One status read per file: it gives the kind (when the listing did
            // not), the size, the owner and the identity the checks act on.
            TResult read = level.Node ? Ahead_->Status(level.Node, index, *level.Folder, status, opened)
                                      : level.Folder->Status(entry.Name, status);
            if (read.Ok()) {
                kind = status.Kind;
                haveStatus = true;
            } else if (read.Code == kIoFileNotFound) {
                kind = TEntryKind::Other;  // gone meanwhile
            } else {
                // An entry left out of the walk is not reported: one of a
                // kind unknown only when it is left out as a file and as a folder.
                const bool excluded =
                    Excluded(entry.Name, false) && (kind == TEntryKind::File || Excluded(entry.Name, true));
                if (excluded) continue;
                WalkError(Path_ + kPathSeparator + entry.Name, read);
                if (kind == TEntryKind::Unknown) kind = TEntryKind::Other;
            }
        }
        if ((kind == TEntryKind::Directory || kind == TEntryKind::File) &&
            Excluded(entry.Name, kind == TEntryKind::Directory))
            continue;
        if (kind == TEntryKind::Directory)
            EnterFolder(levels, index, entry.Name);
        else if (kind == TEntryKind::File)
            VisitFile(*level.Folder, entry, haveStatus ? &status : nullptr, &opened);
    }
    levels.clear();
    OpenFolders_ = 0;
    OpenPathBytes_ = 0;
}

void TScanOneDir::EnterFolder(std::vector<TLevel>& levels, std::size_t index, const std::string& name) {
    const std::size_t parentLength = Path_.size();
    Path_.append(1, kPathSeparator).append(name);
    InfoDirCurrent_ = false;
    if (levels.size() > kMaxWalkDepth) {
        WalkError(Path_, TrFormat("too deep: more than %s folders down, not entered",
                                  {std::to_string(kMaxWalkDepth)}));
        Path_.resize(parentLength);
        return;
    }
    // At a limit, close the shallowest open folders first (their listings
    // stay); the folder in hand stays open to open its child from.
    for (std::size_t& i = FirstMaybeOpen_; i + 1 < levels.size(); ++i) {
        if (OpenFolders_ < FolderLimit_ && OpenPathBytes_ + Path_.size() <= kOpenFolderPathBytes) break;
        if (levels[i].Folder) {
            levels[i].Folder.reset();
            if (levels[i].Node) Ahead_->SetFolder(levels[i].Node, nullptr);
            --OpenFolders_;
            OpenPathBytes_ -= levels[i].PathLength;
        }
    }
    TResult why;
    std::shared_ptr<TFolder> folder;
    TLevel child;
    if (Ahead_) {
        // Read ahead, or opened and listed now relative to the parent; a
        // folder it did not enter (EntersFolder) comes without one.
        TLevel& parent = levels.back();
        child.Node = Ahead_->Enter(parent.Node, index, name, Path_, *parent.Folder);
        folder = Ahead_->Folder(child.Node);
        why = Ahead_->Why(child.Node);
        if (folder) child.Id = folder->Id();
    } else {
        folder = levels.back().Folder->OpenFolder(name, Path_, why);
        if (folder) {
            child.Id = folder->Id();
            if (!EntersFolder(child.Id)) {
                Path_.resize(parentLength);
                return;
            }
            why = folder->List(child.Entries);
        }
    }
    if (!folder || !why.Ok()) {
        // A link that took the folder's place is no error: links are never followed.
        if (why.Code != 0) WalkError(Path_, why);
        if (child.Node) Ahead_->Leave(child.Node);
        Path_.resize(parentLength);
        return;
    }
    child.Folder = std::move(folder);
    child.PathLength = Path_.size();
    levels.push_back(std::move(child));
    ++OpenFolders_;
    OpenPathBytes_ += Path_.size();
    if (Options.OnFolderEntered) Options.OnFolderEntered(Path_);
}

void TScanOneDir::LeaveFolder(std::vector<TLevel>& levels) {
    TLevel& child = levels.back();
    if (levels.size() > 1) {
        TLevel& parent = levels[levels.size() - 2];
        if (!parent.Folder) {
            const std::string parentPath = Path_.substr(0, parent.PathLength);
            // Reopened through the child, which is the deepest folder and so
            // open: never through the path, which may lead elsewhere by now.
            TResult why;
            if (child.Folder) parent.Folder = child.Folder->OpenParent(parentPath, why);
            if (parent.Folder && !(parent.Folder->Id() == parent.Id)) parent.Folder.reset();
            if (parent.Folder) {
                ++OpenFolders_;
                OpenPathBytes_ += parent.PathLength;
                FirstMaybeOpen_ = std::min(FirstMaybeOpen_, levels.size() - 2);
                if (parent.Node) Ahead_->SetFolder(parent.Node, parent.Folder);
            } else {
                // The rest of a folder that cannot be found again is not visited.
                if (parent.Next < Listing(parent).size())
                    WalkError(parentPath, why.Code != 0 ? Fs_.ErrorText(why)
                                                        : Tr("the folder was moved during the scan"));
                parent.Next = Listing(parent).size();
            }
        }
    }
    if (child.Folder) {
        --OpenFolders_;
        OpenPathBytes_ -= child.PathLength;
    }
    if (child.Node) Ahead_->Leave(child.Node);
    levels.pop_back();
    if (!levels.empty()) Path_.resize(levels.back().PathLength);
    InfoDirCurrent_ = false;
}

void TScanOneDir::WalkError(const std::string& path, const TResult& why) {
    WalkError(path, Fs_.ErrorText(why));
}

void TScanOneDir::WalkError(const std::string& path, const std::string& reason) {
    if (OnWalkError) OnWalkError(path, reason);
}

void TScanOneDir::VisitFile(TFolder& folder, const TDirEntry& entry, const TEntryStatus* status,
                            std::unique_ptr<TFile>* opened) {
    const std::size_t dirLength = Path_.size();
    Path_.append(1, kPathSeparator).append(entry.Name);
    GetFileOwner(Path_, status, Info_.OwnerDomain, Info_.OwnerName, Info_.OwnerFullName);
    Path_.resize(dirLength);
    if (!InfoDirCurrent_) {
        Info_.Dir = Path_;
        InfoDirCurrent_ = true;
    }
    Info_.Name = entry.Name;
    Info_.Size = static_cast<std::int32_t>(static_cast<std::uint32_t>(status ? status->Size : 0));
    OnFileFound_(Info_, TFoundFile{folder, entry.Name, status, Started_, Fs_, opened});
}

bool TScanOneDir::GetFileOwner(const std::string& Path, const TEntryStatus* Status, std::string& Domain,
                               std::string& Name, std::string& FullName) {
    return Owners_.GetFileOwner(Path, Status, Domain, Name, FullName);
}

void TScanOneDir::ReportError(std::int32_t Code, const std::string& Message) {
    if (OnOwnerError) OnOwnerError(Code, Message);
}

}  // namespace vantrel
