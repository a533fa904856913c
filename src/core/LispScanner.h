// The LISP source scanner and repair: reads a ".LSP" or ".MNL" source line by
// line for the virus code, cuts an infected file back to the lines before it
// (or deletes it when only blank lines precede it), and removes the line by
// which the virus copies its container into place.
#pragma once

#include "Platform.h"
#include "ScanLog.h"

#include <cstdint>
#include <string>

namespace vantrel {

/// What the reading pass found in one file.
struct TLispScanState {
    std::int64_t LineNumber = 0;     ///< 1-based number of the line last read
    std::int64_t NonEmptyCount = 0;  ///< lines read so far whose trimmed text is not empty
    std::int64_t StartLine = 0;      ///< number of the last start-marker line read; 0 if none
    std::int64_t KeptLines = 0;      ///< non-empty lines before that start-marker line
    bool StartSeen = false;          ///< a start marker was read
    bool BodySeen = false;           ///< a body marker was read after a start marker
    bool Infected = false;           ///< an end marker was read after a body marker
    std::int64_t CopyIndex = -1;       ///< 0-based line index of the last copy line read
    std::int64_t FirstCopyIndex = -1;  ///< 0-based line index of the first copy line read
    bool CopyFound = false;          ///< a copy line was read
};

/// The reading pass: reads the file at `path` line by line until its end or
/// until the line that confirms the virus, and returns what it found.
/// Throws EInOutError when the file cannot be opened, read or closed.
TLispScanState ReadLispSource(const std::string& path, TPlatform& fs);

/// Cuts an infected file back to its lines 1 to `startLine` - 1: removes an
/// older file at `backupPath`, renames the file to `backupPath` and writes those
/// lines of the backup, untrimmed and each followed by CR LF, into a new file at
/// `path` with the original's owner, group and permissions; the new file is
/// made read-only. The file is rebuilt from nothing but its own renamed copy:
/// when the rename fails, the file stays as it was and the rename's EInOutError
/// is thrown. A later failure throws EInOutError and leaves the backup in place.
void CutBack(const std::string& path, const std::string& backupPath, std::int64_t startLine, TPlatform& fs);

/// Removes every copy line that the reading pass finds in the file at `path`,
/// each with its own line end, and writes the rest back with every line ending
/// in CR LF (split at CR LF, a lone CR and a lone LF; no byte dropped, what
/// follows a Ctrl-Z included). Writes a temporary file beside it and renames it
/// over the file, which keeps its permissions, owner and group. Returns the
/// number of lines removed (the file is left alone when there are none).
/// On failure the file stays as it was, the temporary file is removed and
/// EStringListError is thrown: "Cannot open file ..." when reading failed,
/// "Cannot create file ..." when writing did.
std::int64_t RemoveCopyLines(const std::string& path, TPlatform& fs);

/// Examines a ".LSP" or ".MNL" source and repairs it, writing "正检查: " first,
/// then "已删除: " / "删除失败: " for a deletion, and "已清除: " for a cut-back
/// and again for a copy-line removal. `backupPath` is where an infected file's
/// untouched copy is kept. Throws EInOutError or EStringListError, which end the scan.
void ScanLispSource(const std::string& path, const std::string& backupPath, TScanLog& log, TPlatform& fs);

}  // namespace vantrel
