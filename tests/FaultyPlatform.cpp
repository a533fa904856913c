// The platform double for tests.
#include "FaultyPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantrel::testing {

// Gives each TOp its enumerator's own spelling; Enter builds the "Op path" entries of Calls from
// it, so tests must compare against exactly these texts. The "?" is reached only for a value
// outside the listed enumerators.
const char* OpName(TOp op) {
    switch (op) {
        case TOp::OpenFolder: return "OpenFolder";
        case TOp::List: return "List";
        case TOp::OpenParent: return "OpenParent";
        case TOp::Status: return "Status";
        case TOp::LookupAccount: return "LookupAccount";
        case TOp::OpenFile: return "OpenFile";
        case TOp::Read: return "Read";
        case TOp::Close: return "Close";
        case TOp::SetAttributes: return "SetAttributes";
        case TOp::Lock: return "Lock";
        case TOp::RemoveFile: return "RemoveFile";
        case TOp::RenameNoReplace: return "RenameNoReplace";
        case TOp::LinkNoReplace: return "LinkNoReplace";
        case TOp::CreateTempFile: return "CreateTempFile";
        case TOp::TempWrite: return "TempWrite";
        case TOp::CopyOwnerAndMode: return "CopyOwnerAndMode";
        case TOp::KeepAs: return "KeepAs";
        case TOp::WriterWaiting: return "WriterWaiting";
        case TOp::HoldOffWriters: return "HoldOffWriters";
        case TOp::RemoveAbandonedTempFile: return "RemoveAbandonedTempFile";
        case TOp::Prefetch: return "Prefetch";
        case TOp::CanCreateFiles: return "CanCreateFiles";
        case TOp::MakeFolder: return "MakeFolder";
        case TOp::OpenForAppend: return "OpenForAppend";
        case TOp::Append: return "Append";
        case TOp::MoveToFolder: return "MoveToFolder";
        case TOp::Map: return "Map";
        case TOp::Ownership: return "Ownership";
    }
    return "?";
}

namespace {

// Puts one separator between dir and name without doubling it: "/a/" and "b" give "/a/b", and so
// do "/a" and "b". The result must match, string for string, the full path a test gave to Fail,
// because faults are found by exact lookup.
std::string Join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == kPathSeparator) return dir + name;
    return dir + kPathSeparator + name;
}

class TFileDouble : public TFile {
public:
    TFileDouble(TFaultyPlatform& owner, std::unique_ptr<TFile> real)
        : Owner_(owner), Real_(std::move(real)) {}
    TFile& Real() const { return *Real_; }
    const TEntryStatus& Status() const override { return Real_->Status(); }
    const std::string& Path() const override { return Real_->Path(); }
    std::size_t Read(char* buffer, std::size_t size) override {
        CheckNotReleased("Read");
        // The throw comes before the real read, so on a fault the buffer is untouched and the real
        // file's position does not move.
        if (int code = Owner_.Enter(TOp::Read, Path())) throw EInOutError(code, Path());
        return Real_->Read(buffer, size);
    }
    std::size_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) override {
        CheckNotReleased("ReadAt");
        if (int code = Owner_.Enter(TOp::Read, Path())) throw EInOutError(code, Path());
        return Real_->ReadAt(offset, buffer, size);
    }
    std::unique_ptr<TFileView> Map() override {
        CheckNotReleased("Map");
        // The injected code's value is ignored: any fault just yields no view, as for a file that
        // cannot be mapped, and the real Map is not called.
        if (Owner_.Enter(TOp::Map, Path())) return nullptr;
        return Real_->Map();
    }
    void Close() override {
        // The real handle is closed before Enter runs, so an injected Close fault reports an error
        // for a file that is already closed.
        Real_->Close();
        if (int code = Owner_.Enter(TOp::Close, Path())) throw EInOutError(code, Path());
    }
    TResult SetAttributes(TAttributes attributes) override {
        CheckNotReleased("SetAttributes");
        // The variant goes into the recorded text so a test can tell which attributes were asked
        // for. Enter then adds its own plain "SetAttributes path" entry, so Calls holds both.
        const std::string op = attributes == TAttributes::ArchiveOnly ? "(ArchiveOnly)" : "(ArchiveReadOnly)";
        {
            std::lock_guard<std::recursive_mutex> lock(Owner_.Mutex_);
            Owner_.Calls.push_back("SetAttributes" + op + " " + Path());
        }
        if (int code = Owner_.Enter(TOp::SetAttributes, Path())) return {code, 0};
        return Real_->SetAttributes(attributes);
    }
    // The version is read after the release too: the replace asks for it.
    TResult ReadVersion(TFileVersion& out) override { return Real_->ReadVersion(out); }
    void HoldOffWriters() override {
        // It is entered with record set to false, so nothing goes into Calls; any nonzero code
        // skips the real lease.
        if (Owner_.Enter(TOp::HoldOffWriters, Path(), false) == 0) Real_->HoldOffWriters();
    }
    bool WriterWaiting() override {
        // Any injected code reports a waiting writer, and the short-circuit means the real file is
        // then not asked.
        return Owner_.Enter(TOp::WriterWaiting, Path(), false) != 0 || Real_->WriterWaiting();
    }
    TResult Lock() override {
        CheckNotReleased("Lock");
        if (int code = Owner_.Enter(TOp::Lock, Path())) return {code, 0};
        return Real_->Lock();
    }
    // Recorded, and enforced as strictly as the system that closes its
    // handle here: any later use of the file is a fault, on every system.
    void ReleaseForReplace() override {
        Owner_.Calls.push_back("ReleaseForReplace " + Path());
        // Once this is set, Read, ReadAt, Map, SetAttributes and Lock fail the test; Close,
        // ReadVersion, HoldOffWriters and WriterWaiting still reach the real file.
        Released_ = true;
        Real_->ReleaseForReplace();
    }
    bool Released() const { return Released_; }

private:
    // ADD_FAILURE marks the test failed but lets execution go on, so the throw is what stops the
    // call from reaching the released real handle.
    void CheckNotReleased(const char* what) const {
        if (Released_) {
            ADD_FAILURE() << what << " of " << Path() << " after ReleaseForReplace";
            throw EInOutError(6, Path());
        }
    }
    TFaultyPlatform& Owner_;
    std::unique_ptr<TFile> Real_;
    bool Released_ = false;
};

// Unwraps a TFileDouble so the real platform is handed its own file object; any other file is
// returned unchanged.
const TFile& RealOf(const TFile& file) {
    if (auto* double_ = dynamic_cast<const TFileDouble*>(&file)) return double_->Real();
    return file;
}

// Folder_ is the folder the temporary file was made in. Write faults are keyed on it and KeepAs
// faults on Folder_ joined with the target name. Errors name Folder_ + "/(new)" because the file
// has no name yet.
class TTempDouble : public TTempFile {
public:
    TTempDouble(TFaultyPlatform& owner, std::unique_ptr<TTempFile> real, std::string folder)
        : Owner_(owner), Real_(std::move(real)), Folder_(std::move(folder)) {}
    void Write(const char* data, std::size_t size) override {
        if (int code = Owner_.Enter(TOp::TempWrite, Folder_)) throw EInOutError(code, Folder_ + "/(new)");
        Real_->Write(data, size);
    }
    void CopyOwnerAndMode(TFile& from, bool readOnly) override {
        // This fault is keyed on the source file's path, not on the temporary file's folder.
        if (int code = Owner_.Enter(TOp::CopyOwnerAndMode, from.Path()))
            throw EInOutError(code, Folder_ + "/(new)");
        // RealOf returns a const reference while the real call takes a mutable one, hence the
        // cast.
        Real_->CopyOwnerAndMode(const_cast<TFile&>(RealOf(from)), readOnly);
    }
    void KeepAs(const std::string& name) override {
        // Keyed on the full path being replaced. Discard runs before the throw, so a failed keep
        // leaves no temporary file behind in the folder.
        if (int code = Owner_.Enter(TOp::KeepAs, Join(Folder_, name))) {
            Real_->Discard();
            throw EInOutError(code, Folder_ + "/(new)");
        }
        Real_->KeepAs(name);
    }
    // Recorded and failed as KeepAs: both put the new file in place.
    bool ReplaceIf(const std::string& name, const TFileId& expected,
                   const std::function<bool(bool renamed)>& stillWanted) override {
        // This shares TOp::KeepAs, so one Fail(KeepAs, path) hits both ways of placing the file,
        // and Calls shows "KeepAs path" for either.
        if (int code = Owner_.Enter(TOp::KeepAs, Join(Folder_, name))) {
            Real_->Discard();
            throw EInOutError(code, Folder_ + "/(new)");
        }
        return Real_->ReplaceIf(name, expected, stillWanted);
    }
    void Discard() override { Real_->Discard(); }

private:
    TFaultyPlatform& Owner_;
    std::unique_ptr<TTempFile> Real_;
    std::string Folder_;
};

// One TOp::Append fault on Path_ fails both Write and Sync; Size, Lock, Unlock and Close pass
// through without Enter.
class TAppendDouble : public TAppendFile {
public:
    TAppendDouble(TFaultyPlatform& owner, std::unique_ptr<TAppendFile> real, std::string path)
        : Owner_(owner), Real_(std::move(real)), Path_(std::move(path)) {}
    void Write(const char* data, std::size_t size) override {
        if (int code = Owner_.Enter(TOp::Append, Path_)) throw EInOutError(code, Path_);
        Real_->Write(data, size);
    }
    void Sync() override {
        if (int code = Owner_.Enter(TOp::Append, Path_)) throw EInOutError(code, Path_);
        Real_->Sync();
    }
    std::uint64_t Size() override { return Real_->Size(); }
    void Lock() override { Real_->Lock(); }
    void Unlock() override { Real_->Unlock(); }
    void Close() override { Real_->Close(); }

private:
    TFaultyPlatform& Owner_;
    std::unique_ptr<TAppendFile> Real_;
    std::string Path_;
};

// Wraps every folder the platform hands out. Child folders from OpenFolder, OpenParent and
// MakeFolder go through Owner_.Wrap, so they are faulted and counted as well.
class TFolderDouble : public TFolder {
public:
    TFolderDouble(TFaultyPlatform& owner, std::unique_ptr<TFolder> real)
        : Owner_(owner), Real_(std::move(real)) {
        // Together with the destructor, this brackets the wrapper's lifetime in the owner's
        // open-folder count and path-byte total, which keep their peaks for tests to check.
        Owner_.FolderOpened(Real_->Path().size());
    }
    ~TFolderDouble() override { Owner_.FolderClosed(Real_->Path().size()); }
    const std::string& Path() const override { return Real_->Path(); }
    TFileId Id() const override { return Real_->Id(); }

    TResult List(std::vector<TDirEntry>& entries) override {
        if (int code = Owner_.Enter(TOp::List, Path())) return {code, 0};
        TResult result = Real_->List(entries);
        // The reorder acts on whatever the real listing produced, after it runs and whatever its
        // result.
        if (Owner_.ReorderListing) Owner_.ReorderListing(entries);
        return result;
    }
    TResult Status(const std::string& name, TEntryStatus& out) override {
        const std::string path = Join(Path(), name);
        // Not recorded: the walk and the checks read statuses all the time.
        if (int code = Owner_.Enter(TOp::Status, path, false)) return {code, 0};
        TResult result = Real_->Status(name, out);
        // A scripted owner replaces only OwnerId; every other field comes from the real read, and
        // the override is applied whatever result is returned.
        if (auto it = Owner_.Owners.find(path); it != Owner_.Owners.end()) out.OwnerId = it->second;
        return result;
    }
    std::unique_ptr<TFolder> OpenFolder(const std::string& name, const std::string& path,
                                        TResult& why) override {
        if (int code = Owner_.Enter(TOp::OpenFolder, path)) {
            why = {code, 0};
            return nullptr;
        }
        // When the real open fails it returns null with why filled in, and Wrap passes the null
        // on.
        return Owner_.Wrap(Real_->OpenFolder(name, path, why));
    }
    std::unique_ptr<TFolder> OpenParent(const std::string& path, TResult& why) override {
        if (int code = Owner_.Enter(TOp::OpenParent, path)) {
            why = {code, 0};
            return nullptr;
        }
        return Owner_.Wrap(Real_->OpenParent(path, why));
    }
    std::unique_ptr<TFile> OpenFile(const std::string& name, const TFileId& expected) override {
        const std::string path = Join(Path(), name);
        if (int code = Owner_.Enter(TOp::OpenFile, path)) throw EInOutError(code, path);
        std::unique_ptr<TFile> real = Real_->OpenFile(name, expected);
        // A real null is returned as is, without a double around it.
        if (!real) return nullptr;
        return std::make_unique<TFileDouble>(Owner_, std::move(real));
    }
    TResult RemoveFile(const std::string& name, const TFile& file) override {
        if (int code = Owner_.Enter(TOp::RemoveFile, Join(Path(), name))) return {code, 0};
        return Real_->RemoveFile(name, RealOf(file));
    }
    TResult RenameNoReplace(const std::string& from, const std::string& to) override {
        if (int code = Owner_.Enter(TOp::RenameNoReplace, Join(Path(), from))) return {code, 0};
        return Real_->RenameNoReplace(from, to);
    }
    TResult LinkNoReplace(const TFile& file, const std::string& name) override {
        if (int code = Owner_.Enter(TOp::LinkNoReplace, Join(Path(), name))) return {code, 0};
        return Real_->LinkNoReplace(RealOf(file), name);
    }
    std::unique_ptr<TTempFile> CreateTempFile() override {
        if (int code = Owner_.Enter(TOp::CreateTempFile, Path())) throw EInOutError(code, Path());
        // The folder path is recorded, not a file name, and only once the injected-fault check has
        // passed.
        Owner_.TempFiles.push_back(Path());
        return std::make_unique<TTempDouble>(Owner_, Real_->CreateTempFile(), Path());
    }
    bool RemoveAbandonedTempFile(const std::string& name, const TFileId& expected) override {
        if (Owner_.Enter(TOp::RemoveAbandonedTempFile, Join(Path(), name))) return false;
        return Real_->RemoveAbandonedTempFile(name, expected);
    }
    std::unique_ptr<TFile> Prefetch(const std::string& name, const TFileId& expected,
                                    std::uint64_t size) override {
        // Not recorded in Calls: its moment depends on the threads reading ahead.
        const std::string path = Join(Path(), name);
        // A fault skips both the record in Prefetched and the real read-ahead.
        if (Owner_.Enter(TOp::Prefetch, path, false)) return nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(Owner_.Mutex_);
            Owner_.Prefetched.push_back(path);
        }
        std::unique_ptr<TFile> real = Real_->Prefetch(name, expected, size);
        // Unless a test asks for it, the checks open every file themselves,
        // where its faults and hooks act.
        if (!real || !Owner_.HandOverPrefetched) return nullptr;
        // Counts only files actually handed over, never those dropped above.
        ++Owner_.HandedOver;
        return std::make_unique<TFileDouble>(Owner_, std::move(real));
    }
    TResult CanCreateFiles() override {
        if (int code = Owner_.Enter(TOp::CanCreateFiles, Path())) return {code, 0};
        return Real_->CanCreateFiles();
    }
    std::unique_ptr<TFolder> MakeFolder(const std::string& name, const std::string& path,
                                        TResult& why) override {
        if (int code = Owner_.Enter(TOp::MakeFolder, path)) {
            why = {code, 0};
            return nullptr;
        }
        return Owner_.Wrap(Real_->MakeFolder(name, path, why));
    }
    TResult Ownership(const std::string& name, TOwnership& out) override {
        // An empty name stands for the folder itself, so its faults are keyed on the folder's own
        // path.
        const std::string path = name.empty() ? Path() : Join(Path(), name);
        if (int code = Owner_.Enter(TOp::Ownership, path, false)) return {code, 0};
        return Real_->Ownership(name, out);
    }
    std::unique_ptr<TAppendFile> OpenForAppend(const std::string& name) override {
        const std::string path = Join(Path(), name);
        if (int code = Owner_.Enter(TOp::OpenForAppend, path)) throw EInOutError(code, path);
        return std::make_unique<TAppendDouble>(Owner_, Real_->OpenForAppend(name), path);
    }
    TResult MoveToFolder(const std::string& name, const TFile& file, TFolder& target,
                         const std::string& targetName) override {
        if (int code = Owner_.Enter(TOp::MoveToFolder, Join(Path(), name))) return {code, 0};
        TFolder* real = &target;
        // When the target is a folder double, the real folder inside it is passed, so the real
        // platform only ever sees its own folders.
        if (auto* double_ = dynamic_cast<TFolderDouble*>(&target)) real = double_->Real_.get();
        return Real_->MoveToFolder(name, RealOf(file), *real, targetName);
    }

private:
    TFaultyPlatform& Owner_;
    std::unique_ptr<TFolder> Real_;
};

}  // namespace

// Null stays null so the caller's why reports the real failure; any other folder is wrapped and
// counted at once by the double's constructor.
std::unique_ptr<TFolder> TFaultyPlatform::Wrap(std::unique_ptr<TFolder> real) {
    if (!real) return nullptr;
    return std::make_unique<TFolderDouble>(*this, std::move(real));
}

// The platform-level entry point; faults are keyed on the full path given here.
std::unique_ptr<TFolder> TFaultyPlatform::OpenFolder(const std::string& path, TResult& why) {
    if (int code = Enter(TOp::OpenFolder, path)) {
        why = {code, 0};
        return nullptr;
    }
    return Wrap(Real_.OpenFolder(path, why));
}

int TFaultyPlatform::LookupAccount(std::uint32_t ownerId, const std::string& path, TAccount& out) {
    // Every call is counted, including those that then fail.
    ++AccountLookups;
    // This check comes before Enter, so while it is set nothing is recorded and Before and During
    // never run.
    if (FailAllAccounts) return 203;
    if (int code = Enter(TOp::LookupAccount, path, false)) return code;
    // A scripted entry holds a returned code and an account. The account is copied out even when
    // the code is nonzero, and only unscripted owner numbers reach the real lookup.
    if (auto it = Accounts.find(ownerId); it != Accounts.end()) {
        out = it->second.second;
        return it->second.first;
    }
    return Real_.LookupAccount(ownerId, path, out);
}

}  // namespace vantrel::testing
