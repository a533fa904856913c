// The samples of the family taken from infected machines, when present: gzip
// files in ../shared/samples beside the checkout, or in $VANTREL_SAMPLES.
#pragma once

#include "TempTree.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vantrel::testing {

inline std::filesystem::path SamplesDir() {
    if (const char* dir = std::getenv("VANTREL_SAMPLES")) return dir;
    return std::filesystem::path(VANTREL_TESTS_DIR) / ".." / ".." / "shared" / "samples";
}

/// Decompresses one sample into `tree` and returns its bytes.
inline std::string Sample(const std::filesystem::path& gz, TempTree& tree) {
    const std::string name = gz.stem().string();
    const std::string command = "gzip -dc '" + gz.string() + "' > '" + tree.Path(name) + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot decompress " + gz.string());
    return tree.Read(name);
}

}  // namespace vantrel::testing
