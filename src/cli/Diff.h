// The unified diff that --diff prints for a repair.
#pragma once

#include "scan/RepairDiff.h"

#include <string>

namespace vantrel::cli {

/// The unified diff of a repair of the file at `path`: "--- PATH", "+++ PATH",
/// then its hunks with their line numbers. Lines are those the repair reads
/// (split at LF, CRs left out), so a change of line ends alone shows no line.
/// Bytes that are not valid UTF-8 and control bytes other than TAB are shown
/// escaped (\xNN) as paths are. What the diff leaves out is said, in the
/// user's language: "... N more bytes not shown" after a cut line, "... N more
/// lines not shown" after a hunk, "... N more hunks not shown" at the end. ""
/// when nothing was removed.
std::string UnifiedDiff(const std::string& path, const TRepairDiff& diff);

}  // namespace vantrel::cli
