// The POSIX file and folder objects and the helpers their files share;
// private to platform/posix/.
#pragma once

#include "platform/Platform.h"
#include "platform/posix/PosixFd.h"

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::posix {

// ---- errors and status -------------------------------------------------------

/// The outcome of a failure with the errno value `error` (0: done).
TResult Failure(int error, bool writing = false);
/// Throws EInOutError for the errno value `error` on `path`.
[[noreturn]] void Throw(int error, const std::string& path, bool writing = false);

TFileId IdOf(const struct stat& st);
TEntryStatus StatusOf(const struct stat& st);
TFileVersion VersionOf(const struct stat& st);

// ---- names and descriptors ---------------------------------------------------

/// `dir` and `name` joined by one separator.
std::string Join(const std::string& dir, const std::string& name);
/// Opens `name` of the folder `dirFd` (AT_FDCWD: a path) for reading without
/// moving its access time where the process may ask that; nothing held and
/// errno set on failure.
TFd OpenForReading(int dirFd, const char* name, int flags);
/// The path by which a process reaches its own open descriptor.
std::string DescriptorPath(int fd);
/// 0 when `name` of `dirFd` (not followed when a link) is the object `id`;
/// ENOENT when it is another, else the errno of the status read.
int CheckHolds(int dirFd, const std::string& name, const TFileId& id);
/// Opens the regular file `name` of `dirFd` for reading, never through a link
/// and never blocking (on a FIFO that took the file's place), and keeps it only
/// while it is the file `expected`; `st` is its status. An invalid descriptor
/// when it is not: `error` 0 when the name holds no such file (gone, a link,
/// something else), else the errno of the failure.
TFd OpenExpectedFile(int dirFd, const std::string& name, const TFileId& expected, struct stat& st,
                     int& error);
/// Renames without replacing, between two folders of one file system. Returns
/// 0 or the errno of the failure (EEXIST: something stands at `to`).
int RenameAtNoReplace(int fromDir, const char* from, int toDir, const char* to);
/// Calls `make` with fresh temporary names (kTempPrefix, a random number,
/// kTempSuffix) until it does not fail with EEXIST, a hundred times at most.
/// Returns the errno of the last call (0: made) and the name in `name`.
int WithTempName(std::string& name, const std::function<int(const std::string&)>& make);

// ---- locks -------------------------------------------------------------------

/// Takes the exclusive lock on `fd` if nobody holds it; false otherwise.
bool TryLock(int fd);
/// Waits for the exclusive lock on `fd` (nothing where the file system has no
/// locks). Throws EInOutError for `path`.
void WaitForLock(int fd, const std::string& path);
void Unlock(int fd);

// ---- the objects -------------------------------------------------------------

/// A regular file open for reading (see TFile). Reading in PosixFiles.cpp,
/// leases and locks in PosixLocks.cpp.
class TPosixFile : public TFile {
public:
    TPosixFile(TFd fd, const struct stat& st, std::string path)
        : Fd_(std::move(fd)), Status_(StatusOf(st)), Mode_(st.st_mode & 07777), Path_(std::move(path)) {}
    int Fd() const { return Fd_.Get(); }
    const TEntryStatus& Status() const override { return Status_; }
    const std::string& Path() const override { return Path_; }

    std::size_t Read(char* buffer, std::size_t size) override;
    std::size_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) override;
    std::unique_ptr<TFileView> Map() override;
    void Close() override;
    TResult SetAttributes(TAttributes attributes) override;
    TResult ReadVersion(TFileVersion& out) override;
    void HoldOffWriters() override;
    bool WriterWaiting() override;
    TResult Lock() override;
    // rename() replaces the name of an open file: the descriptor and its lock stay.
    void ReleaseForReplace() override {}

private:
    TFd Fd_;
    TEntryStatus Status_;
    mode_t Mode_;
    std::string Path_;
    bool Leased_ = false;
};

/// A folder held open (see TFolder). Opening, listing and reading ahead in
/// PosixFolder.cpp; removing, renaming, linking and moving in PosixMoves.cpp;
/// temporary files in PosixTempFiles.cpp; ownership in PosixAccounts.cpp;
/// appending in PosixFiles.cpp.
class TPosixFolder : public TFolder {
public:
    TPosixFolder(TFd fd, const struct stat& st, std::string path)
        : Fd_(std::move(fd)), Id_(IdOf(st)), Path_(std::move(path)) {}
    /// Opens the folder `name` of `dirFd` (never through a link) for `path`:
    /// see TFolder::OpenFolder.
    static std::unique_ptr<TFolder> OpenAt(int dirFd, const char* name, const std::string& path,
                                           TResult& why);

    int Fd() const { return Fd_.Get(); }
    const std::string& Path() const override { return Path_; }
    TFileId Id() const override { return Id_; }

    TResult List(std::vector<TDirEntry>& entries) override;
    TResult Status(const std::string& name, TEntryStatus& out) override;
    std::unique_ptr<TFolder> OpenFolder(const std::string& name, const std::string& path,
                                        TResult& why) override;
    std::unique_ptr<TFolder> OpenParent(const std::string& path, TResult& why) override;
    std::unique_ptr<TFile> OpenFile(const std::string& name, const TFileId& expected) override;
    TResult RemoveFile(const std::string& name, const TFile& file) override;
    TResult RenameNoReplace(const std::string& from, const std::string& to) override;
    TResult LinkNoReplace(const TFile& file, const std::string& name) override;
    std::unique_ptr<TTempFile> CreateTempFile() override;
    bool RemoveAbandonedTempFile(const std::string& name, const TFileId& expected) override;
    std::unique_ptr<TFile> Prefetch(const std::string& name, const TFileId& expected,
                                    std::uint64_t size) override;
    TResult CanCreateFiles() override;
    std::unique_ptr<TFolder> MakeFolder(const std::string& name, const std::string& path,
                                        TResult& why) override;
    TResult Ownership(const std::string& name, TOwnership& out) override;
    std::unique_ptr<TAppendFile> OpenForAppend(const std::string& name) override;
    TResult MoveToFolder(const std::string& name, const TFile& file, TFolder& target,
                         const std::string& targetName) override;

private:
    TResult ReadListing(std::vector<TDirEntry>& entries);

    TFd Fd_;
    TFileId Id_;
    std::string Path_;
    std::mutex ListMutex_;
    bool Listed_ = false;  // the descriptor's position has moved
};

}  // namespace vantrel::posix
