// The directory walker and the file owner lookup.
//
// The walk is depth first, pre-order: each directory is read completely when
// the walk enters it, then its entries are visited in the order the file system
// listed them, a subdirectory being walked where its entry stands. Only regular
// files reach the callback; directories are descended into; symbolic links,
// FIFOs, sockets and devices are skipped, and no link is ever followed. A
// directory that cannot be listed is skipped silently. An exception thrown by
// the callback ends the whole walk and leaves ScanDirectory.
#pragma once

#include "Platform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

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

/// The per-file callback. The record it receives lives only until the callback
/// returns: it is refilled for the next file, so copy what you keep.
using TFileFoundEvent = std::function<void(const TFileInfo&)>;

/// The owner lookup's error hook: a code (201 status read, 203 account lookup)
/// and a message ending in the file's full path.
using TOwnerErrorEvent = std::function<void(std::int32_t code, const std::string& message)>;

/// The stop flag of the walk: cleared by ScanDirectory, set by StopScan, tested
/// after each entry. Lock-free, so a signal handler may set it.
extern std::atomic<bool> ScanStopped;
static_assert(std::atomic<bool>::is_always_lock_free);

/// Walks the tree below `Dir` (used exactly as given: "" lists "/", and builds
/// paths beginning with "/"), calling `OnFileFound` once per regular file.
/// Clears ScanStopped first. Returns when the tree is walked or the walk was
/// stopped; exceptions from the callback pass through.
void ScanDirectory(const std::string& Dir, const TFileFoundEvent& OnFileFound,
                   TPlatform& Fs = DefaultPlatform());

/// The directory to scan from the text a user typed: every byte 0 to 32 removed
/// from both ends, then one trailing "/" removed ("/" itself gives "", the root).
std::string ScanDirectoryFromText(const std::string& text);

/// Sets ScanStopped: no callback follows the one in hand, and every level of
/// the walk ends as soon as control returns to it.
void StopScan();

/// Account names looked up during one walk, by owner number.
struct TOwnerCache {
    struct TEntry {
        bool Found;
        TAccount Account;
    };
    std::map<std::uint32_t, TEntry> Accounts;
    std::string HostName;
    bool HostNameKnown = false;
};

/// Walks one directory level; creates one child per subdirectory.
class TScanOneDir {
public:
    /// Stores the directory and the callback; nothing else.
    TScanOneDir(std::string Dir, TFileFoundEvent OnFileFound, TPlatform& Fs = DefaultPlatform());
    virtual ~TScanOneDir();
    TScanOneDir(const TScanOneDir&) = delete;
    TScanOneDir& operator=(const TScanOneDir&) = delete;

    /// Lists the directory and visits its entries (see the top of this file).
    void Scan();

    /// Fills domain, account name and full name of the owner of the file at
    /// `Path`, whose status read is `Status` (nullptr when that read failed).
    /// Each output is "Error" where the lookup did not get that far; a failure
    /// is reported through ReportError. True when all three were filled.
    bool GetFileOwner(const std::string& Path, const TEntryStatus* Status, std::string& Domain,
                      std::string& Name, std::string& FullName);

    /// The error hook of the owner lookup: passes the error to OnOwnerError when
    /// set, and otherwise drops it. Never throws, never stops the walk.
    void ReportError(std::int32_t Code, const std::string& Message);

    /// Optional observer of owner lookup failures; children inherit it.
    TOwnerErrorEvent OnOwnerError;

private:
    TScanOneDir(std::string Dir, const TScanOneDir& parent);
    void ScanListing(TDirectory& directory);
    void VisitFile(const TDirEntry& entry, const TEntryStatus* status);

    std::string Dir_;
    TFileFoundEvent OnFileFound_;
    TPlatform& Fs_;
    std::unique_ptr<TOwnerCache> OwnCache_;  // the top level of a walk owns the cache
    TOwnerCache* Cache_;                     // shared by every level of the walk
    TFileInfo Info_;                         // refilled for every file of this level
    std::string Path_;                       // full path of the file in hand
};

}  // namespace vantrel
