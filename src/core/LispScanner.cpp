// The LISP source scanner and repair.
#include "LispScanner.h"

namespace vantrel {

void ScanLispSource(const std::string&, const std::string&, TScanLog&, TPlatform&) {
    // The line scanner is not built yet: sources pass through unchanged.
}

}  // namespace vantrel
