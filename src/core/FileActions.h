// The actions the checks take on a file, shared by the signature checks and
// the LISP source repair. Each acts through the folder the walk holds open and
// the file as it was opened, and reports one event.
//
// Nothing a user may want back is lost: a LISP source is moved to its backup
// name instead of being deleted, and an older backup is moved to the next free
// numbered name (NAME.VIR.$$$.~1~, .~2~, ...) instead of being replaced.
#pragma once

#include "Platform.h"
#include "ScanLog.h"

#include <string>

namespace vantrel {

/// The suffix of the backup that keeps a repaired source's untouched copy.
inline constexpr char kBackupSuffix[] = ".VIR.$$$";

/// Deletes the virus file `name` of `folder`, open as `file`, and reports
/// Deleted when it is gone, DeleteFailed otherwise.
void DeleteVirusFile(TFolder& folder, const std::string& name, const TFile& file, const std::string& path,
                     TScanLog& log);

/// Frees the name `backupName` in `folder`: an entry there is moved to the
/// next free numbered name. Fails with the code of the rename that failed.
TResult MakeRoomForBackup(TFolder& folder, const std::string& backupName);

/// Moves the source `name` of `folder`, open as `file`, to its backup name and
/// reports Deleted (DeleteFailed when it could not be moved): the file is gone
/// from its place, and kept.
void MoveToBackup(TFolder& folder, const std::string& name, const TFile& file, const std::string& path,
                  TScanLog& log);

/// Puts a repaired file in place of `name` of `folder`, open as `original`,
/// keeping the original under the backup name: the backup gets the original
/// first, then `repaired` replaces the name in one step. At every moment the
/// name holds the original or the whole repaired file. Throws EInOutError;
/// the original is then at its name or (when its backup link could not be
/// made and the rename back failed) at the backup name.
void ReplaceKeepingBackup(TFolder& folder, const std::string& name, const TFile& original,
                          const std::string& path, TTempFile& repaired);

/// True for the names of this program's temporary files.
bool IsTempFileName(const std::string& name);

}  // namespace vantrel
