// The unified diff that --diff prints for a repair.
#pragma once

#include <string>

namespace vantrel::cli {

/// A unified diff of `before` and `after`, the two states of the file at
/// `path`: "--- PATH", "+++ PATH", then hunks with three lines of context.
/// Lines are split at LF and compared without a CR before it, so a change of
/// line ends alone shows no line. Bytes that are not valid UTF-8 and control
/// bytes other than TAB are shown escaped (\xNN, \r). "" when no line differs.
std::string UnifiedDiff(const std::string& path, const std::string& before, const std::string& after);

}  // namespace vantrel::cli
