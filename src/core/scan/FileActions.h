// The actions the checks take on a file, shared by the signature checks and
// the LISP source repair. Each acts through the folder the walk holds open and
// the file as it was opened, and reports one event.
//
// Nothing a user may want back is lost: a LISP source is moved to its backup
// name instead of being deleted, and an older backup is moved to the next free
// numbered name (NAME.VIR.$$$.~1~, .~2~, ...) instead of being replaced.
#pragma once

#include "base/Errors.h"
#include "lisp/FamilyRules.h"
#include "scan/KnownFiles.h"
#include "platform/Platform.h"
#include "scan/ScanLog.h"
#include "base/Sha256.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

/// The name of the backup that keeps a repaired source's untouched copy:
/// the name with kBackupSuffix appended; a name too long for it (over
/// kMaxNameBytes with the suffix) keeps a prefix, cut between characters, a
/// '~' and a short hash of the whole name before the suffix, and room for a
/// numbered older backup's ".~N~".
std::string BackupName(const std::string& name);
/// The name an older backup `backupName` moves to: `backupName` with
/// ".~NUMBER~" appended, its part before the suffix shortened as above where
/// that would be too long.
std::string NumberedBackupName(const std::string& backupName, int number);
/// The full path of that backup, for the file `name` at `path`.
std::string BackupPath(const std::string& path, const std::string& name);
/// The longest name a file may have, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

/// Takes files out of their place instead of deleting them (the quarantine).
class TQuarantine {
public:
    virtual ~TQuarantine() = default;
    /// Moves the file `name` of `folder`, open as `file`, away; `event`
    /// describes it (path, size, owner, reason, SHA-256). A result that is
    /// not Ok leaves the file in place (reported as DeleteFailed). Throws
    /// EQuarantineRecordError when the record of the move cannot be written;
    /// the file is then not moved and the scan ends.
    virtual TResult Take(TFolder& folder, const std::string& name, TFile& file, const TScanEvent& event) = 0;
};

/// The quarantine cannot write the record of a move. It ends the scan even
/// where errors on single files are passed over (OnFileError): no file after
/// it could be taken either.
class EQuarantineRecordError : public EInOutError {
public:
    using EInOutError::EInOutError;
};

/// Figures a scan gathers.
class TPairFilter;

/// What the family rules learn in one scan, for the files after: the names
/// that the load-line writers of the files in which a rule held write. Files
/// already passed are not looked at again.
struct TFamilyLearning {
    std::vector<std::string> LoaderNames;  ///< lower case, without extension
    /// Texts the reading pass looks for besides the built-in rules' (FamilyNeedles).
    std::vector<std::string> Needles;
    /// The reading pass's filter with these names among its needles.
    std::shared_ptr<const TPairFilter> Filter;
};

struct TCheckCounters {
    std::uint64_t BytesRead = 0;  ///< read by the head tests and the reading passes
};

/// How the checks act.
struct TCheckOptions {
    /// Decide as a real run does, in the same order, but change nothing: no
    /// attribute, no lock, no file written, moved or removed. Deletions are
    /// reported as WouldDelete, repairs as WouldClean (the repaired bytes are
    /// produced in memory); where a real run would end on an error that can
    /// be known without writing (a folder where nothing can be created), the
    /// same error is thrown.
    bool DryRun = false;
    /// Fill TScanEvent::Diff for repairs: the lines removed, with context
    /// (a bounded part of them, whatever the file's size).
    bool Diff = false;
    /// Run the family rules (LISP code of the virus family, loader lines,
    /// known compiled files) after the built-in ones.
    bool FamilyRules = true;
    /// When set, files that would be deleted are handed to it instead, LISP
    /// sources that are all virus too (instead of keeping them under their
    /// backup name). A dry run hands it nothing.
    TQuarantine* Quarantine = nullptr;
    /// When set, an error on one file (EScanError) is passed here with the
    /// file's path and the checks go on with the next file; otherwise it ends
    /// the scan. An EQuarantineRecordError always ends it.
    std::function<void(const std::string& path, const EScanError& error)> OnFileError;
    TCheckCounters* Counters = nullptr;
    /// When set, loader names learned in the scan so far, added to as it goes.
    TFamilyLearning* Learning = nullptr;
    /// Known compiled files the family rules look for besides the built-in
    /// ones (a rules file's); held by the caller for the scan.
    std::span<const TKnownCompiledFile> MoreCompiledFiles;
    /// When set, family rules tried on a source in which the built-in ones
    /// find nothing (a rules file's); held by the caller for the scan. Their
    /// needles must be among Learning's (AddLoaderNames), or the reading pass
    /// passes over the files they would find.
    const TFamilyRuleSet* MoreFamilyRules = nullptr;
};

/// What the actions on one file share: where they report, how they act, and
/// the part every event of the file carries (path, size, owner).
struct TActionContext {
    TScanLog& Log;
    const TCheckOptions& Options;
    TScanEvent Base;
    TPlatform& Fs;  ///< the platform the file was found through
    /// Reports `action` with the common part and the details given.
    void Report(TScanAction action, const TScanReason& reason = {}, std::string sha256 = {},
                std::string backupPath = {}) const;
    /// Adds to the bytes-read counter.
    void CountRead(std::uint64_t bytes) const {
        if (Options.Counters) Options.Counters->BytesRead += bytes;
    }
};

/// Hashes the bytes [begin, end) of `file` (to its end when `end` is beyond it) into `hash`.
void HashRange(TFile& file, std::uint64_t begin, std::uint64_t end, TSha256& hash);
/// The whole contents of `file`.
std::string ReadWhole(TFile& file);

/// Deletes the virus file `name` of `folder`, open as `file` (or hands it to
/// the quarantine), and reports Deleted when it is gone, DeleteFailed
/// otherwise; in a dry run, reports WouldDelete (DeleteFailed where the folder
/// refuses changes) and changes nothing.
void DeleteVirusFile(TFolder& folder, const std::string& name, TFile& file, const TScanReason& reason,
                     const TActionContext& context);

/// Frees the name `backupName` in `folder`: an older backup there (any entry
/// but a folder) is moved to the next free numbered name. A folder of that
/// name is the user's and stays, so the backup cannot be made. Fails with the
/// code of the rename that failed.
TResult MakeRoomForBackup(TFolder& folder, const std::string& backupName);

/// Notes the version of a source whose contents are about to be read for a
/// repair, and asks the system to make writers wait meanwhile where it can.
/// A repair made from what was read is put in place only while the source is
/// still in that version (see ChangedSince): a save made meanwhile is kept.
TFileVersion BeginReadForRepair(TFile& file);
/// Whether `file` may have changed since `version`: a writer waits, or its
/// size or modification time moved, or (unless `contentsOnly`, for the
/// moments after the repair gave it its backup name, which moves it) its
/// change time. A version that cannot be read counts as changed.
bool ChangedSince(TFile& file, const TFileVersion& version, bool contentsOnly);

/// Moves the source `name` of `folder`, open as `file` and read at
/// `readStart`, to its backup name (or, with a quarantine, into the
/// quarantine) and reports Deleted (DeleteFailed when it could not be moved):
/// the file is gone from its place, and kept. A source changed since it was
/// read stays and is reported ChangedDuringRepair. In a dry run, reports as
/// DeleteVirusFile does.
void MoveToBackup(TFolder& folder, const std::string& name, TFile& file, const TFileVersion& readStart,
                  const TScanReason& reason, const TActionContext& context);

/// Puts a repaired file in place of `name` of `folder`, open as `original`
/// and read at `readStart`, keeping the original under the backup name: the
/// backup gets the original first, then `repaired` replaces the name in one
/// step. At every moment the name holds the original or the whole repaired
/// file. Throws EInOutError; the original is then at its name or (when its
/// backup link could not be made and the rename back failed) at the backup
/// name. Returns false, with `repaired` discarded and the original left at
/// its name as it now is, when the name no longer holds the original
/// (removed, or replaced by a save) or the original changed since it was
/// read: a save made meanwhile is never replaced. Once the backup holds the
/// original, `original` is released for the replace
/// (TFile::ReleaseForReplace): the caller reads nothing more from it.
bool ReplaceKeepingBackup(TFolder& folder, const std::string& name, TFile& original, const std::string& path,
                          const TFileVersion& readStart, TTempFile& repaired);

/// Puts `repaired` in place of `name`, open as `original` and read at
/// `readStart`, when the name still holds the original unchanged (no backup
/// kept). Returns false, `repaired` discarded, otherwise. Throws EInOutError.
bool ReplaceIfUnchanged(TFolder& folder, const std::string& name, TFile& original,
                        const TFileVersion& readStart, TTempFile& repaired);

/// True for the names of this program's temporary files.
bool IsTempFileName(const std::string& name);

}  // namespace vantrel
