// The real file services, scripted for the scan window and scan session
// suites: every folder listed in name order, and a hook that lets a test act
// while the checks of a file run, as a user would between two files.
#pragma once

#include "FaultyPlatform.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace vantrel::testing {

class TScriptedPlatform : public TFaultyPlatform {
public:
    TScriptedPlatform() {
        ReorderListing = [](std::vector<TDirEntry>& entries) {
            std::sort(entries.begin(), entries.end(),
                      [](const TDirEntry& a, const TDirEntry& b) { return a.Name < b.Name; });
        };
        // The checks open a file to read its head.
        Before = [this](TOp op, const std::string& path) {
            if (op != TOp::OpenFile) return;
            const std::string name = path.substr(path.rfind(kPathSeparator) + 1);
            HeadsRead.push_back(name);
            if (OnReadHead) OnReadHead(name);
        };
    }
    /// Names of the files whose head was read, in order.
    std::vector<std::string> HeadsRead;
    /// Runs as the head of the file `name` is read.
    std::function<void(const std::string& name)> OnReadHead;
};

}  // namespace vantrel::testing
