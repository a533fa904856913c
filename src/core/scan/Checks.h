// The per-file checks: known virus files, the disguised container and, for
// LISP sources, the line scanner and repair.
//
// Errors: a failure to open, read or write a file that a check opens throws
// EInOutError (or EStringListError from the rewrite of a file) and ends the scan.
#pragma once

#include "walk/TreeWalk.h"
#include "scan/FileActions.h"
#include "platform/Platform.h"
#include "scan/ScanLog.h"

#include <cstdint>
#include <string>

namespace vantrel {

/// The file's extension from its last dot, dot included, ASCII-upper-cased; "" without a dot.
std::string UpperExtension(const std::string& name);
/// Folds the ASCII letters a-z to upper case; every other byte stays.
std::string AsciiUpper(std::string text);

/// Runs the checks on one file found by the walk, reporting one event per action:
/// 1. ".FAS", ".SHX", ".LSP" of a listed virus size whose first 10 bytes are a
///    known virus head: deleted (Deleted; DeleteFailed when it cannot be).
/// 2. ACAD.VLX / LOGO.GIF (any case) of at least 3000 bytes carrying the
///    container's bytes at offsets 1024, 1040, 1056: deleted likewise.
/// 3. ".LSP" and ".MNL": the LISP source scanner and repair.
/// Every action goes through `file.Folder`; a file that is no longer the one
/// the walk saw is left alone. A temporary file of this program's that no
/// process holds and that is older than the walk is removed (TempRemoved).
/// Uses info.Dir and info.Name for the path it reports, and the owner fields
/// of `info` and the whole size for the events. `options` chooses a dry run,
/// the quarantine and what happens to an error (see TCheckOptions).
void CheckFile(const TFileInfo& info, const TFoundFile& file, TScanLog& log,
               const TCheckOptions& options = {});

/// How many bytes from its start CheckFile reads of a file with this name and
/// status: the head of a virus-file candidate, the container's first 3000
/// bytes, a LISP source whole; 0 for every other file. The walk reads these
/// into the cache ahead of the checks (TReadAheadOptions::HeadBytes).
std::uint64_t CheckedBytes(const std::string& name, const TEntryStatus& status);

/// The read-ahead the front ends walk with: `threads` I/O threads (1: none),
/// warming the bytes CheckFile will read.
TReadAheadOptions CheckReadAhead(std::size_t threads = DefaultReadAheadThreads());

/// Runs CheckFile on the single file at `path`, found as a walk would find it.
/// Returns false when there is no regular file there.
bool CheckPath(const std::string& path, TScanLog& log, TPlatform& fs = DefaultPlatform());

}  // namespace vantrel
