// The directory walker. The owner of each file it finds comes from the owner
// lookup (OwnerLookup.h).
//
// The walk is depth first, pre-order: each directory is read completely when
// the walk enters it, then its entries are visited in the order the file system
// listed them, a subdirectory being walked where its entry stands. Only regular
// files reach the callback; directories are descended into; symbolic links,
// FIFOs, sockets and devices are skipped, and no link is ever followed. A
// folder that cannot be opened or listed, a folder too deep to enter and a
// file whose status cannot be read are reported through the error hook and
// the walk goes on. An exception thrown by the callback ends the whole walk
// and leaves ScanDirectory.
//
// Any depth is walked without recursion and with a bounded number of open
// folders: past TPlatform::OpenFolderLimit the shallowest open folder is
// closed (its listing is already in memory) and reopened from its child,
// checked to be the same folder, when the walk returns to it.
//
// With read-ahead threads (TWalkOptions::ReadAhead), folders are opened,
// listed and status-read ahead of the walk (see ReadAhead.h); the walk itself,
// its order, its callback on the caller's thread and its reports stay the same.
#pragma once

#include "platform/Platform.h"
#include "walk/OwnerLookup.h"
#include "walk/ReadAhead.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

/// The description of one file handed to the callback.
struct TFileInfo {
    std::string Dir;            ///< the directory, as the walker level received it, no trailing "/"
    std::string Name;           ///< the file name
    std::int32_t Size = 0;      ///< the low 32 bits of the file size
    std::string OwnerDomain;    ///< the owner's domain (the host name), "Error" when the lookup failed
    std::string OwnerName;      ///< the owner's account name, "Error" when the lookup failed
    std::string OwnerFullName;  ///< the account's full name, "Error" when the lookup failed
};

/// What the checks need to act on a file the walk found: the folder the walk
/// holds open, the entry's name in it and its status. Lives as long as the
/// callback call.
struct TFoundFile {
    TFolder& Folder;
    const std::string& Name;
    const TEntryStatus* Status;  ///< nullptr when the status could not be read (reported)
    std::int64_t WalkStarted;    ///< when the walk began, as TPlatform::Now gives it
    TPlatform& Platform;         ///< the platform the walk goes through
    /// The file as the read-ahead opened it through Folder, checked to be
    /// Status->Id; null or empty when it did not. Take it with OpenFile.
    std::unique_ptr<TFile>* Opened = nullptr;

    /// The file to check, opened once: the one opened ahead, or opened now
    /// through Folder when it is still the file the walk saw. nullptr when
    /// it is not. Throws EInOutError (TFolder::OpenFile).
    std::unique_ptr<TFile> OpenFile() const {
        if (Opened && *Opened) return std::move(*Opened);
        return Folder.OpenFile(Name, Status->Id);
    }
};

/// The per-file callback. The records it receives live only until the callback
/// returns: they are refilled for the next file, so copy what you keep.
using TFileFoundEvent = std::function<void(const TFileInfo&, const TFoundFile&)>;

/// The walk's error hook: a folder that could not be opened, listed or entered,
/// or a file whose status could not be read, with the system's reason.
using TWalkErrorEvent = std::function<void(const std::string& path, const std::string& reason)>;

/// Folders deeper than this below the starting folder are reported, not entered.
inline constexpr std::size_t kMaxWalkDepth = 4096;

/// The paths of the folders the walk holds open take at most this many bytes
/// together (an open folder keeps its path for its messages): in a deep tree
/// of long paths the walk holds fewer folders open than the platform's limit.
/// Paths the system takes whole (4,096 bytes) never reach it at that limit.
inline constexpr std::size_t kOpenFolderPathBytes = 1024 * 1024;

/// Decides whether an entry is left out of the walk: its path relative to the
/// starting folder ("a/b/x.lsp"), its name, and whether it is a folder.
using TExcludeEvent = std::function<bool(const std::string& relative, const std::string& name, bool folder)>;

/// How a walk runs, beyond its starting folder and callback.
struct TWalkOptions {
    /// The caller's stop request, tested after each entry: no callback
    /// follows the one in hand, and every level of the walk ends as soon as
    /// control returns to it. The walk never clears it: a request made before
    /// the walk starts stops it before the first entry. Lock-free, so a
    /// signal handler may set it.
    const std::atomic<bool>* Stop = nullptr;
    /// Folders and files that could not be read.
    TWalkErrorEvent OnWalkError;
    /// Called with a folder's path when the walk enters it (the starting folder too).
    std::function<void(const std::string& path)> OnFolderEntered;
    /// Entries for which it returns true are not visited (a folder: not entered).
    TExcludeEvent Exclude;
    /// Folders on another file system (volume) than the starting folder are not entered.
    bool OneFileSystem = false;
    /// Folders on the system's pseudo file systems (TPlatform::PseudoFileSystems)
    /// below the starting folder are not entered; a walk started on one still
    /// walks it.
    bool SkipPseudoFileSystems = false;
    /// Folders with these identities are not entered (the quarantine's).
    std::vector<TFileId> SkipFolders;
    /// Reading ahead of the walk; by default none. With it, Exclude is also
    /// called from the read-ahead threads (so that excluded folders are not
    /// read ahead either), one call at a time per thread: it must allow that.
    TReadAheadOptions ReadAhead;
};

/// Walks the tree below `Dir` (used exactly as given: "" lists "/", and builds
/// paths beginning with "/"), calling `OnFileFound` once per regular file.
/// Returns when the tree is walked or the walk was stopped; exceptions from
/// the callback pass through.
void ScanDirectory(const std::string& Dir, const TFileFoundEvent& OnFileFound,
                   TPlatform& Fs = DefaultPlatform(), const TWalkErrorEvent& OnWalkError = {});
/// The same with options.
void ScanDirectory(const std::string& Dir, const TFileFoundEvent& OnFileFound, TPlatform& Fs,
                   const TWalkOptions& Options);

/// The directory to scan from the text a user typed: every byte 0 to 32 removed
/// from both ends, then one trailing "/" removed ("/" itself gives "", the root).
std::string ScanDirectoryFromText(const std::string& text);

/// Walks a directory tree, one level after the other, with an explicit stack.
class TScanOneDir {
public:
    /// Stores the directory and the callback; nothing else.
    TScanOneDir(std::string Dir, TFileFoundEvent OnFileFound, TPlatform& Fs = DefaultPlatform());
    virtual ~TScanOneDir();
    TScanOneDir(const TScanOneDir&) = delete;
    TScanOneDir& operator=(const TScanOneDir&) = delete;

    /// Walks the tree below the directory (see the top of this file).
    void Scan();

    /// Fills domain, account name and full name of the owner of the file at
    /// `Path`, whose status read is `Status` (nullptr when that read failed),
    /// through the walk's owner lookup (see TOwnerLookup::GetFileOwner); a
    /// failure is reported through ReportError. True when all three were filled.
    bool GetFileOwner(const std::string& Path, const TEntryStatus* Status, std::string& Domain,
                      std::string& Name, std::string& FullName);

    /// The error hook of the owner lookup: passes the error to OnOwnerError when
    /// set, and otherwise drops it. Never throws, never stops the walk.
    void ReportError(std::int32_t Code, const std::string& Message);

    /// Optional observer of owner lookup failures.
    TOwnerErrorEvent OnOwnerError;
    /// Optional observer of folders and files the walk could not read.
    TWalkErrorEvent OnWalkError;
    /// The stop request, folder observer, exclusions and limits of the walk
    /// (its OnWalkError is used when the field above is not set).
    TWalkOptions Options;

private:
    struct TLevel;
    void VisitFile(TFolder& folder, const TDirEntry& entry, const TEntryStatus* status,
                   std::unique_ptr<TFile>* opened);
    void EnterFolder(std::vector<TLevel>& levels, std::size_t index, const std::string& name);
    const std::vector<TDirEntry>& Listing(const TLevel& level) const;
    bool EntersFolder(const TFileId& id) const;
    void LeaveFolder(std::vector<TLevel>& levels);
    void WalkError(const std::string& path, const TResult& why);
    void WalkError(const std::string& path, const std::string& reason);
    bool Stopped() const { return Options.Stop && *Options.Stop; }
    bool Excluded(const std::string& name, bool folder) const;

    std::string Dir_;
    TFileFoundEvent OnFileFound_;
    TPlatform& Fs_;
    TOwnerLookup Owners_;  // its accounts live as long as the walk
    TFileInfo Info_;       // refilled for every file
    std::string Path_;     // the folder in hand; a file's full path while it is visited
    // Info_.Dir is Path_ until the walk moves to another folder: a deep
    // folder's path is copied once for its files, not once for each.
    bool InfoDirCurrent_ = false;
    mutable std::string Relative_;  // an entry's path below the starting folder, for Exclude
    std::size_t OpenFolders_ = 0;
    std::size_t OpenPathBytes_ = 0;   // the paths of the open folders together
    std::size_t FirstMaybeOpen_ = 0;  // the levels above it are all closed
    std::size_t FolderLimit_ = 2;
    std::int64_t Started_ = 0;
    std::uint64_t Volume_ = 0;           // the starting folder's file system
    std::vector<std::uint64_t> Pseudo_;  // pseudo file systems not entered
    std::unique_ptr<TReadAhead> Ahead_;  // while a walk with read-ahead runs
};

}  // namespace vantrel
