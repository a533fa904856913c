// The quarantine of vantrel-scan: a folder that takes the files a scan would
// delete, with a manifest (manifest.jsonl, one JSON object a line) that
// records each one before it leaves its place, and the restore and list
// commands that read it.
//
// Manifest lines: {"type":"pending","id":...,"path":...,"size":...,
// "sha256":...,"mode":"0644","uid":...,"gid":...,"owner":...,"mtime":...,
// "reason":...,"scan_time":...} before the move, then {"type":"moved","id":...}
// or {"type":"not_moved","id":...} by how it ended (a pending entry left by a
// run that ended meanwhile is settled by the next run on the folder);
// {"type":"restored","id":...,"time":...}. Earlier versions wrote the record
// as {"type":"quarantined",...}, complete, and are read as such.
#pragma once

#include "scan/FileActions.h"
#include "platform/Platform.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::cli {

inline constexpr char kManifestName[] = "manifest.jsonl";

/// The quarantine folder cannot be made or its manifest opened.
class EQuarantineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TQuarantineFolder : public TQuarantine {
public:
    /// Opens the folder `dir`, creating it accessible to its owner only, and
    /// its manifest, and settles the moves a run left pending. Throws
    /// EQuarantineError, also for a folder another user could change.
    TQuarantineFolder(TPlatform& fs, const std::string& dir, std::int64_t scanTime);
    /// The folder's identity, so that a walk can leave it out.
    TFileId Id() const { return Folder_->Id(); }
    /// The scan goes on in the folder `directory`, whose absolute path is
    /// `absolute` (both as the walk takes them): the paths of the files taken
    /// from now on are recorded below `absolute`, so that a restore from any
    /// working folder finds their place.
    void ScanningFolder(const std::string& directory, const std::string& absolute) {
        Directory_ = directory;
        Absolute_ = absolute;
    }

    /// Writes the entry as pending and brings it to stable storage, moves the
    /// file in under its id, then records how the move ended. Throws
    /// EInOutError when the manifest cannot be written.
    TResult Take(TFolder& folder, const std::string& name, TFile& file, const TScanEvent& event) override;

private:
    std::string NextId();
    std::string AbsolutePath(const std::string& path) const;

    std::unique_ptr<TFolder> Folder_;
    std::unique_ptr<TAppendFile> Manifest_;
    std::int64_t ScanTime_;
    std::string IdPrefix_;
    std::uint64_t Count_ = 0;
    std::string Directory_, Absolute_;
};

/// Checks, for a dry run, that `dir` would serve as TQuarantineFolder takes
/// it, without making or writing anything: a folder another user could change,
/// or one that cannot be made, is refused with the same EQuarantineError.
/// Returns the folder when it is there already (for the walk to leave out).
std::unique_ptr<TFolder> CheckQuarantineFolder(TPlatform& fs, const std::string& dir);

/// Puts the quarantined files `ids` (all when empty) back at their paths.
/// Returns the exit status: 0 all done, 2 anything refused or failed.
int RestoreQuarantine(TPlatform& fs, const std::string& dir, const std::vector<std::string>& ids);

/// Prints the manifest of `dir` as a table. Returns the exit status.
int ListQuarantine(TPlatform& fs, const std::string& dir);

}  // namespace vantrel::cli
