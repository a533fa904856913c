// A platform double for tests: the real POSIX services, with failures injected
// by operation and path, a record of the calls made, and a scriptable listing
// order. Lets tests provoke errors that cannot be provoked for real as root.
#pragma once

#include "Errors.h"
#include "PosixPlatform.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::testing {

enum class TOp {
    OpenDirectory,   // the directory cannot be listed
    Status,          // the status read of an entry fails (code ignored)
    LookupAccount,   // the account of the file's owner is unknown (path = the file)
    SetAttributes,   // returns false
    DeleteFile,      // returns the code
    RenameNoReplace, // returns the code (path = the source)
    ReadHead,        // throws EInOutError(code)
    OpenForReading,  // throws EInOutError(code)
    Read,            // a read of an opened file throws EInOutError(code)
    CreateFile,      // throws EInOutError(code)
    Write,           // a write to a created file throws EInOutError(code)
    Close,           // closing an opened or created file throws EInOutError(code)
    CreateTempFile,  // throws EInOutError(code) (path = the file it is made beside)
    TempWrite,       // a write to a temporary file throws (path = the file it is beside)
    TempClose,       // closing a temporary file throws (path = the file it is beside)
    ReplaceFile,     // returns the code (path = the file replaced)
    CopyOwnerAndMode // returns the code (path = the file whose owner and mode are copied)
};

class TFaultyPlatform : public TPosixPlatform {
public:
    /// Makes `op` on `path` (a full path) fail with `code`.
    void Fail(TOp op, const std::string& path, int code = 5) { Faults_[{op, path}] = code; }
    void Heal(TOp op, const std::string& path) { Faults_.erase({op, path}); }

    /// Every call made, as "Op path" (Op as in TOp), in order.
    std::vector<std::string> Calls;

    /// When set, reorders each directory listing (names in listing order).
    std::function<void(std::vector<TDirEntry>&)> ReorderListing;

    std::unique_ptr<TDirectory> OpenDirectory(const std::string& path, std::string* whyNot) override {
        Record("OpenDirectory", path);
        if (Fault(TOp::OpenDirectory, path)) {
            if (whyNot) *whyNot = "injected failure";
            return nullptr;
        }
        auto real = TPosixPlatform::OpenDirectory(path, whyNot);
        if (!real) return nullptr;
        return std::make_unique<TDirectoryDouble>(*this, std::move(real), path == "/" ? "" : path);
    }

    bool LookupAccount(std::uint32_t ownerId, TAccount& out) override {
        ++AccountLookups;
        if (FailAllAccounts) return false;
        return TPosixPlatform::LookupAccount(ownerId, out);
    }
    int AccountLookups = 0;
    bool FailAllAccounts = false;

    bool SetAttributes(const std::string& path, TAttributes attributes) override {
        Record(attributes == TAttributes::ArchiveOnly ? "SetAttributes(ArchiveOnly)" : "SetAttributes(ArchiveReadOnly)",
               path);
        if (Fault(TOp::SetAttributes, path)) return false;
        return TPosixPlatform::SetAttributes(path, attributes);
    }
    int DeleteFile(const std::string& path) override {
        Record("DeleteFile", path);
        if (int code = Fault(TOp::DeleteFile, path)) return code;
        return TPosixPlatform::DeleteFile(path);
    }
    int RenameNoReplace(const std::string& from, const std::string& to) override {
        Record("RenameNoReplace", from);
        if (int code = Fault(TOp::RenameNoReplace, from)) return code;
        return TPosixPlatform::RenameNoReplace(from, to);
    }
    std::size_t ReadHead(const std::string& path, char* buffer, std::size_t size) override {
        Record("ReadHead", path);
        if (int code = Fault(TOp::ReadHead, path)) throw EInOutError(code, path);
        return TPosixPlatform::ReadHead(path, buffer, size);
    }
    std::unique_ptr<TInputFile> OpenForReading(const std::string& path) override {
        Record("OpenForReading", path);
        if (int code = Fault(TOp::OpenForReading, path)) throw EInOutError(code, path);
        return std::make_unique<TInputDouble>(*this, TPosixPlatform::OpenForReading(path), path);
    }
    std::unique_ptr<TOutputFile> CreateFile(const std::string& path) override {
        Record("CreateFile", path);
        if (int code = Fault(TOp::CreateFile, path)) throw EInOutError(code, path);
        return std::make_unique<TOutputDouble>(*this, TPosixPlatform::CreateFile(path), path);
    }
    std::unique_ptr<TOutputFile> CreateTempFile(const std::string& besidePath, std::string& tempPath) override {
        Record("CreateTempFile", besidePath);
        if (int code = Fault(TOp::CreateTempFile, besidePath)) throw EInOutError(code, besidePath);
        auto real = TPosixPlatform::CreateTempFile(besidePath, tempPath);
        TempFiles.push_back(tempPath);
        return std::make_unique<TOutputDouble>(*this, std::move(real), tempPath, besidePath, TOp::TempWrite,
                                               TOp::TempClose);
    }
    int ReplaceFile(const std::string& from, const std::string& to) override {
        Record("ReplaceFile", to);
        if (int code = Fault(TOp::ReplaceFile, to)) return code;
        return TPosixPlatform::ReplaceFile(from, to);
    }
    int CopyOwnerAndMode(const std::string& from, const std::string& to) override {
        Record("CopyOwnerAndMode", from);
        if (int code = Fault(TOp::CopyOwnerAndMode, from)) return code;
        return TPosixPlatform::CopyOwnerAndMode(from, to);
    }
    /// Every temporary file created, in order.
    std::vector<std::string> TempFiles;

    /// The injected code for `op` on `path`, 0 when none.
    int Fault(TOp op, const std::string& path) const {
        auto it = Faults_.find({op, path});
        return it == Faults_.end() ? 0 : it->second;
    }
    void Record(const std::string& op, const std::string& path) { Calls.push_back(op + " " + path); }

private:
    class TDirectoryDouble : public TDirectory {
    public:
        TDirectoryDouble(TFaultyPlatform& owner, std::unique_ptr<TDirectory> real, std::string path)
            : Owner_(owner), Real_(std::move(real)), Path_(std::move(path)) {
            Entries = Real_->Entries;
            if (Owner_.ReorderListing) Owner_.ReorderListing(Entries);
        }
        TStatusResult Status(const std::string& name, TEntryStatus& out) override {
            if (Owner_.Fault(TOp::Status, Path_ + "/" + name)) return TStatusResult::Failed;
            return Real_->Status(name, out);
        }
        std::unique_ptr<TDirectory> OpenSubdirectory(const std::string& name) override {
            std::string path = Path_ + "/" + name;
            Owner_.Record("OpenDirectory", path);
            if (Owner_.Fault(TOp::OpenDirectory, path)) return nullptr;
            auto real = Real_->OpenSubdirectory(name);
            if (!real) return nullptr;
            return std::make_unique<TDirectoryDouble>(Owner_, std::move(real), path);
        }

    private:
        TFaultyPlatform& Owner_;
        std::unique_ptr<TDirectory> Real_;
        std::string Path_;
    };

    class TInputDouble : public TInputFile {
    public:
        TInputDouble(TFaultyPlatform& owner, std::unique_ptr<TInputFile> real, std::string path)
            : Owner_(owner), Real_(std::move(real)), Path_(std::move(path)) {}
        std::size_t Read(char* buffer, std::size_t size) override {
            if (int code = Owner_.Fault(TOp::Read, Path_)) throw EInOutError(code, Path_);
            return Real_->Read(buffer, size);
        }
        void Close() override {
            Real_->Close();
            if (int code = Owner_.Fault(TOp::Close, Path_)) throw EInOutError(code, Path_);
        }

    private:
        TFaultyPlatform& Owner_;
        std::unique_ptr<TInputFile> Real_;
        std::string Path_;
    };

    class TOutputDouble : public TOutputFile {
    public:
        // Faults are looked up under `key` (the file's own path unless given).
        TOutputDouble(TFaultyPlatform& owner, std::unique_ptr<TOutputFile> real, std::string path,
                      std::string key = "", TOp writeOp = TOp::Write, TOp closeOp = TOp::Close)
            : Owner_(owner),
              Real_(std::move(real)),
              Path_(std::move(path)),
              Key_(key.empty() ? Path_ : std::move(key)),
              WriteOp_(writeOp),
              CloseOp_(closeOp) {}
        void Write(const char* data, std::size_t size) override {
            if (int code = Owner_.Fault(WriteOp_, Key_)) throw EInOutError(code, Path_);
            Real_->Write(data, size);
        }
        void Close() override {
            Real_->Close();
            if (int code = Owner_.Fault(CloseOp_, Key_)) throw EInOutError(code, Path_);
        }

    private:
        TFaultyPlatform& Owner_;
        std::unique_ptr<TOutputFile> Real_;
        std::string Path_;
        std::string Key_;
        TOp WriteOp_;
        TOp CloseOp_;
    };

    std::map<std::pair<TOp, std::string>, int> Faults_;
};

}  // namespace vantrel::testing
