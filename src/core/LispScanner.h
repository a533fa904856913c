// The LISP source scanner and repair.
#pragma once

#include "Platform.h"
#include "ScanLog.h"

#include <string>

namespace vantrel {

/// Examines a ".LSP" or ".MNL" source line by line for the virus code and
/// repairs it. `backupPath` is where an infected file's untouched copy is kept.
void ScanLispSource(const std::string& path, const std::string& backupPath, TScanLog& log, TPlatform& fs);

}  // namespace vantrel
