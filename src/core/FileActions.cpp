// The actions the checks take on a file.
#include "FileActions.h"

#include "Errors.h"

namespace vantrel {

namespace {
// The code the folder's no-replace operations return when the target name is already taken; the
// numbering loop below moves on to the next number only on this code.
constexpr int kFileExists = 80;
// Caps the numbered names tried, so a folder full of old backups cannot keep the loop running.
constexpr int kMaxNumberedBackups = 100000;
}  // namespace

void DeleteVirusFile(TFolder& folder, const std::string& name, const TFile& file, const std::string& path,
                     TScanLog& log) {
    const TResult result = folder.DeleteFile(name, file);
    log.Report({result.Ok() ? TScanAction::Deleted : TScanAction::DeleteFailed, path, ""});
}

TResult MakeRoomForBackup(TFolder& folder, const std::string& backupName) {
    TEntryStatus status;
    TResult result = folder.Status(backupName, status);
    // A status read ending in code 2 counts as success with nothing renamed; any other failing
    // read is returned as it is.
    if (result.Code == 2) return {};
    if (!result.Ok()) return result;
    // Tries NAME.~1~, NAME.~2~, ... in turn: with .~1~ and .~2~ taken, the third rename succeeds
    // and its result is returned. Any other failure ends the loop at once; when all 100000 are
    // taken, the last kFileExists result is returned.
    for (int number = 1; number <= kMaxNumberedBackups; ++number) {
        result = folder.RenameNoReplace(backupName, backupName + ".~" + std::to_string(number) + "~");
        if (result.Code != kFileExists) return result;
    }
    return result;
}

void MoveToBackup(TFolder& folder, const std::string& name, const TFile& file, const std::string& path,
                  TScanLog& log) {
    const std::string backupName = name + kBackupSuffix;
    TEntryStatus status;
    // The steps run in order and stop at the first failure: free the backup name, check that the
    // name still holds the opened file, then rename. Any failure reports DeleteFailed with no
    // backup path.
    bool moved = MakeRoomForBackup(folder, backupName).Ok() && folder.Status(name, status).Ok() &&
                 status.Id == file.Status().Id && folder.RenameNoReplace(name, backupName).Ok();
    log.Report({moved ? TScanAction::Deleted : TScanAction::DeleteFailed, path, moved ? path + kBackupSuffix : ""});
}

void ReplaceKeepingBackup(TFolder& folder, const std::string& name, const TFile& original, const std::string& path,
                          TTempFile& repaired) {
    const std::string backupName = name + kBackupSuffix;
    const std::string backupPath = path + kBackupSuffix;
    if (TResult result = MakeRoomForBackup(folder, backupName); !result.Ok())
        throw EInOutError(result.Code, backupPath, result.SysError);
    // A hard link leaves the original at its name while the backup gets it, so KeepAs can replace
    // the name in one step.
    TResult linked = folder.LinkNoReplace(original, backupName);
    if (linked.Ok()) {
        repaired.KeepAs(name);
        return;
    }
    // A taken backup name is an error, never a reason to fall back to the rename path below.
    if (linked.Code == kFileExists) throw EInOutError(linked.Code, backupPath, linked.SysError);
    // Where the file cannot get a second name (no hard links on this file
    // system, or not allowed), the original itself moves to the backup name
    // and the name stays empty for a moment.
    TEntryStatus status;
    if (TResult read = folder.Status(name, status); !read.Ok()) throw EInOutError(read.Code, path, read.SysError);
    // The name now holds another file: code 2 is thrown and nothing is moved.
    if (!(status.Id == original.Status().Id)) throw EInOutError(2, path);
    if (TResult moved = folder.RenameNoReplace(name, backupName); !moved.Ok())
        throw EInOutError(moved.Code, backupPath, moved.SysError);
    try {
        repaired.KeepAs(name);
    } catch (...) {
        // Puts the original back at its name before rethrowing; a failure here leaves it at the
        // backup name and is ignored.
        folder.RenameNoReplace(backupName, name).Ignore();
        throw;
    }
}

bool IsTempFileName(const std::string& name) {
    static const std::string prefix = kTempPrefix, suffix = kTempSuffix;
    // Strictly longer than prefix plus suffix, so at least one byte lies between them; the bare
    // prefix followed by the suffix is not a temporary name.
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace vantrel
