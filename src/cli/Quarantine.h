// The quarantine of vantrel-scan: a folder that takes the files a scan would
// delete, with a manifest (manifest.jsonl, one JSON object a line) that
// records each one before it leaves its place, and the restore and list
// commands that read it.
//
// Manifest lines: {"type":"quarantined","id":...,"path":...,"size":...,
// "sha256":...,"mode":"0644","uid":...,"gid":...,"owner":...,"mtime":...,
// "reason":...,"scan_time":...}; {"type":"not_moved","id":...} when the move
// failed after the record was written; {"type":"restored","id":...,"time":...}.
#pragma once

#include "FileActions.h"
#include "Platform.h"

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

/// "2026-12-14T09:50:07Z" for seconds since 1970.
std::string IsoTime(std::int64_t seconds);

class TQuarantineFolder : public TQuarantine {
public:
    /// Opens the folder `dir`, creating it accessible to its owner only, and
    /// its manifest. Throws EQuarantineError.
    TQuarantineFolder(TPlatform& fs, const std::string& dir, std::int64_t scanTime);
    /// The folder's identity, so that a walk can leave it out.
    TFileId Id() const { return Folder_->Id(); }

    /// Writes the entry and brings it to stable storage, then moves the file
    /// in under its id. Throws EInOutError when the entry cannot be written.
    TResult Take(TFolder& folder, const std::string& name, TFile& file, const TScanEvent& event) override;

private:
    std::string NextId();

    std::unique_ptr<TFolder> Folder_;
    std::unique_ptr<TAppendFile> Manifest_;
    std::int64_t ScanTime_;
    std::string IdPrefix_;
    std::uint64_t Count_ = 0;
};

/// Puts the quarantined files `ids` (all when empty) back at their paths.
/// Returns the exit status: 0 all done, 2 anything refused or failed.
int RestoreQuarantine(TPlatform& fs, const std::string& dir, const std::vector<std::string>& ids);

/// Prints the manifest of `dir` as a table. Returns the exit status.
int ListQuarantine(TPlatform& fs, const std::string& dir);

}  // namespace vantrel::cli
