// What the Windows platform's other parts take from its folders.
#pragma once

#include "platform/Platform.h"

namespace vantrel {

/// The handle a folder of this platform is open on (owned by the folder), or
/// null for a folder of another platform.
void* FolderHandle(const TFolder& folder);

}  // namespace vantrel
