// The directory walker and the file owner lookup.
#include "DirScanUtil.h"

namespace vantrel {

// Set false at the start of each ScanDirectory and true by StopScan. Every level of ScanListing
// checks it after each entry, so one stop also ends the parent listings once the child returns.
std::atomic<bool> ScanStopped{false};

namespace {
// Written into all three owner fields before a lookup, so a failed lookup leaves them reading
// "Error".
const char kError[] = "Error";
}

// Clearing the flag first keeps an earlier StopScan from ending this walk. The top scanner owns
// the owner cache that all its child scanners share.
void ScanDirectory(const std::string& Dir, const TFileFoundEvent& OnFileFound, TPlatform& Fs) {
    ScanStopped = false;
    TScanOneDir top(Dir, OnFileFound, Fs);
    top.Scan();
}

// Trims bytes at or below space (control bytes included) from both ends, then drops one trailing
// slash: "  /data/ \n" gives "/data", and "/" gives "", which Scan treats as the root.
std::string ScanDirectoryFromText(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    if (end > begin && text[end - 1] == '/') --end;
    return text.substr(begin, end - begin);
}

void StopScan() { ScanStopped = true; }

TScanOneDir::TScanOneDir(std::string Dir, TFileFoundEvent OnFileFound, TPlatform& Fs)
    : Dir_(std::move(Dir)),
      OnFileFound_(std::move(OnFileFound)),
      Fs_(Fs),
      OwnCache_(std::make_unique<TOwnerCache>()),
      Cache_(OwnCache_.get()) {}

// The child borrows the parent's cache pointer without owning it. The parent outlives it because
// the child lives on the stack inside the parent's ScanListing.
TScanOneDir::TScanOneDir(std::string Dir, const TScanOneDir& parent)
    : OnOwnerError(parent.OnOwnerError),
      Dir_(std::move(Dir)),
      OnFileFound_(parent.OnFileFound_),
      Fs_(parent.Fs_),
      Cache_(parent.Cache_) {}

TScanOneDir::~TScanOneDir() = default;

void TScanOneDir::Scan() {
    // An empty directory stands for the root: its entries' paths begin with "/".
    std::unique_ptr<TDirectory> directory = Fs_.OpenDirectory(Dir_.empty() ? "/" : Dir_);
    if (directory) ScanListing(*directory);
}

void TScanOneDir::ScanListing(TDirectory& directory) {
    for (const TDirEntry& entry : directory.Entries) {
        TEntryKind kind = entry.Kind;
        TEntryStatus status;
        bool haveStatus = false;
        // Entries the listing already gives as directories or other kinds skip the status read.
        if (kind == TEntryKind::File || kind == TEntryKind::Unknown) {
            // One status read per file: it gives the kind (when the listing did
            // not), the size and the owner, and tells whether the entry is gone.
            switch (directory.Status(entry.Name, status)) {
            case TStatusResult::Gone: kind = TEntryKind::Other; break;
            case TStatusResult::Ok:
                kind = status.Kind;
                haveStatus = true;
                break;
            // A File whose status failed stays a File with no status, so VisitFile reports owner
            // error 201 and size 0.
            case TStatusResult::Failed:
                // Known to be a file but unreadable: passed on with an unknown owner.
                if (kind == TEntryKind::Unknown) kind = TEntryKind::Other;
                break;
            }
        }
        if (kind == TEntryKind::Directory) {
            if (std::unique_ptr<TDirectory> sub = directory.OpenSubdirectory(entry.Name)) {
                TScanOneDir child(Dir_ + "/" + entry.Name, *this);
                child.ScanListing(*sub);
            }
        } else if (kind == TEntryKind::File) {
            VisitFile(entry, haveStatus ? &status : nullptr);
        }
        if (ScanStopped) break;
    }
}

void TScanOneDir::VisitFile(const TDirEntry& entry, const TEntryStatus* status) {
    // Path_ and Info_ are reused for every file, so the callback must copy whatever it keeps from
    // Info_.
    Path_.assign(Dir_).append("/").append(entry.Name);
    GetFileOwner(Path_, status, Info_.OwnerDomain, Info_.OwnerName, Info_.OwnerFullName);
    Info_.Dir = Dir_;
    Info_.Name = entry.Name;
    // Keeps only the low 32 bits of the size, so sizes of 2^31 and above come out negative.
    Info_.Size = static_cast<std::int32_t>(static_cast<std::uint32_t>(status ? status->Size : 0));
    OnFileFound_(Info_);
}

bool TScanOneDir::GetFileOwner(const std::string& Path, const TEntryStatus* Status, std::string& Domain,
                               std::string& Name, std::string& FullName) {
    Domain = kError;
    Name = kError;
    FullName = kError;
    if (!Status) {
        ReportError(201, "GetFileSecurity Error: " + Path);
        return false;
    }
    // One account lookup per owner id. Failures are cached too, but they are still reported for
    // each file.
    auto [it, inserted] = Cache_->Accounts.try_emplace(Status->OwnerId);
    if (inserted) it->second.Found = Fs_.LookupAccount(Status->OwnerId, it->second.Account);
    if (!it->second.Found) {
        ReportError(203, "LookupAccountSID Error: " + Path);
        return false;
    }
    if (!Cache_->HostNameKnown) {
        Cache_->HostName = Fs_.HostName();
        Cache_->HostNameKnown = true;
    }
    Domain = Cache_->HostName;
    Name = it->second.Account.Name;
    FullName = it->second.Account.FullName;
    return true;
}

void TScanOneDir::ReportError(std::int32_t Code, const std::string& Message) {
    // Without a handler, errors are dropped.
    if (OnOwnerError) OnOwnerError(Code, Message);
}

}  // namespace vantrel
