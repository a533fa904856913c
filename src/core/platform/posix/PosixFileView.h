// Files mapped into memory for reading on POSIX systems, guarded so that a
// file cut short while it is read cannot kill the program.
#pragma once

#include "platform/Platform.h"

#include <cstddef>
#include <memory>

namespace vantrel {

/// Maps the first `size` bytes of the regular file open as `fd` (which must
/// stay open while the view lives), or returns null when the system will not.
/// The view is for the calling thread only: a fault in it is caught on the
/// thread that made it.
std::unique_ptr<TFileView> MapFileForReading(int fd, std::size_t size);

}  // namespace vantrel
