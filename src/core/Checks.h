// The per-file checks: known virus files, the disguised container and, for
// LISP sources, the line scanner and repair.
//
// Errors: a failure to open, read or write a file that a check opens throws
// EInOutError (or EStringListError from the rewrite of a file) and ends the scan.
#pragma once

#include "DirScanUtil.h"
#include "Platform.h"
#include "ScanLog.h"

#include <string>

namespace vantrel {

/// The file's extension from its last dot, dot included, ASCII-upper-cased; "" without a dot.
std::string UpperExtension(const std::string& name);
/// Folds the ASCII letters a-z to upper case; every other byte stays.
std::string AsciiUpper(std::string text);

/// Runs the checks on one file found by the walk, writing one log line per action:
/// 1. ".FAS", ".SHX", ".LSP" of a listed virus size whose first 10 bytes are a
///    known virus head: deleted ("已删除: "; "删除失败: " when it cannot be).
/// 2. ACAD.VLX / LOGO.GIF (any case) of at least 3000 bytes carrying the
///    container's bytes at offsets 1024, 1040, 1056: deleted likewise.
/// 3. ".LSP" and ".MNL": the LISP source scanner and repair.
/// Uses info.Dir, info.Name and info.Size only.
void CheckFile(const TFileInfo& info, TScanLog& log, TPlatform& fs = DefaultPlatform());

/// Deletes a file found to be a virus file and writes "已删除: " + path when it
/// is gone, "删除失败: " + path otherwise.
void DeleteVirusFile(const std::string& path, TScanLog& log, TPlatform& fs);

}  // namespace vantrel
