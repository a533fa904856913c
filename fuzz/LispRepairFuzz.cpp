// libFuzzer target: the LISP scanner and repair on arbitrary file contents,
// checked against the reference reading after every run.
#include "LispRepairCheck.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// One folder for the whole fuzzing session, emptied after every run.
const std::string& Folder() {
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-fuzz.XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string problem = vantrel::fuzz::CheckLispRepair(vantrel::fuzz::FileFromInput(data, size), Folder());
    if (!problem.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
