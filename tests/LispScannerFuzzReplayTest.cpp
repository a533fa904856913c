// Replays the fuzz target's seed corpus and every input it ever broke on
// (fuzz/regressions) through the same checks, in the normal test run.
#include "LispRepairCheck.h"
#include "TempTree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace vantrel;

TEST(LispScannerFuzzReplay, SeedsAndRegressionsHold) {
    int replayed = 0;
    for (const char* folder : {"corpus/lisp", "regressions/lisp"}) {
        std::filesystem::path dir = std::filesystem::path(VANTREL_FUZZ_DIR) / folder;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().filename().string().front() == '.') continue;
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            vantrel::testing::TempTree tree;
            EXPECT_EQ(
                fuzz::CheckLispRepair(
                    fuzz::FileFromInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()),
                    tree.Root),
                "");
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0) << "no seed corpus found in " VANTREL_FUZZ_DIR;
}
