// The virus files known by their bytes: the compiled files of the family,
// known by the SHA-256 of their content, on the samples when they are present
// and on bytes of the sizes that make a file a candidate.
#include "ChunkedInput.h"
#include "Samples.h"
#include "TempTree.h"
#include "scan/KnownFiles.h"
#include "scan/RulesFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

using namespace vantrel;
using namespace vantrel::testing;

// Each sample is decompressed into a temporary tree and looked up by its size and content hash. It
// is then varied one way at a time, and only the exact bytes from the "FAS4-FILE" header on, with
// nothing but a limited lead-in of blanks and line breaks before it, may still match. When they
// do, the match must be the same entry.
TEST(KnownFiles, CompiledSamplesAreKnownByTheirContent) {
#ifdef _WIN32
    GTEST_SKIP() << "the samples are decompressed with gzip, which Windows lacks; the POSIX run covers them";
#endif
    const std::filesystem::path dir = SamplesDir();
    // The test is skipped rather than failed when the sample folder lacks the first sample, so
    // builds without the samples still pass.
    if (!std::filesystem::exists(dir / "s10-acad.fas.gz")) GTEST_SKIP() << "no samples in " << dir;
    TempTree tree;
    // By size and SHA-256; the same bytes with a byte changed are not.
    for (const char* file : {"s10-acad.fas.gz", "s11-acad.fas.gz"}) {
        SCOPED_TRACE(file);
        const std::string bytes = Sample(dir / file, tree);
        TStringInput input(bytes);
        const TKnownCompiledFile* known = MatchKnownCompiledFile(input, bytes.size());
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(known->Size, bytes.size());
        std::string changed = bytes;
        // Flipping the lowest bit of the middle byte keeps the size the same, so a null result
        // here shows that the content hash, not the size, rejects the file.
        changed[changed.size() / 2] ^= 1;
        TStringInput changedInput(changed);
        EXPECT_EQ(MatchKnownCompiledFile(changedInput, changed.size()), nullptr);
        // By its content from the header on, whatever blanks and line breaks stand before it.
        const std::size_t header = bytes.find("FAS4-FILE");
        // Every case below is cut or built around this offset, so a sample without the header
        // would make the cases meaningless.
        ASSERT_NE(header, std::string::npos);
        struct TCase {
            const char* Name;
            std::string Bytes;
            bool Known;
        } cases[] = {
            {"without its first two bytes", bytes.substr(2), true},
            {"the header first", bytes.substr(header), true},
            {"more line breaks and blanks before it", "\n\r\n \t\r\n" + bytes, true},
            {"the lead-in at its limit", std::string(kMaxCompiledLeadIn, '\n') + bytes.substr(header), true},
            {"a lead-in past its limit", std::string(kMaxCompiledLeadIn + 1, '\n') + bytes.substr(header),
             false},
            {"another byte before the header", "x" + bytes.substr(header), false},
            {"a byte more at the end", bytes.substr(2) + "\n", false},
            {"a byte changed", changed.substr(2), false},
            {"another header", bytes.substr(0, header) + "FAS5" + bytes.substr(header + 4), false},
        };
        // The lead-in cases bracket kMaxCompiledLeadIn: exactly that many line breaks before the
        // header still match, and one more does not. Any other byte before the header, one byte
        // more at the end, or a changed header tag fails as well.
        for (const TCase& c : cases) {
            SCOPED_TRACE(c.Name);
            TStringInput stripped(c.Bytes);
            const TKnownCompiledFile* found = MatchKnownCompiledFile(stripped, c.Bytes.size());
            EXPECT_EQ(found != nullptr, c.Known);
            if (found) {
                // A match must be the very entry found for the whole sample, not another known
                // file of a nearby size.
                EXPECT_EQ(found, known);
            }
        }
    }
}

TEST(KnownFiles, AddedCompiledFilesCannotHideTheBuiltInOnes) {
#ifdef _WIN32
    GTEST_SKIP() << "the samples are decompressed with gzip, which Windows lacks; the POSIX run covers them";
#endif
    const std::filesystem::path dir = SamplesDir();
    if (!std::filesystem::exists(dir / "s10-acad.fas.gz")) GTEST_SKIP() << "no samples in " << dir;
    // Rules of the built-in files' sizes with other hashes.
    std::string text;
    // For each built-in entry two rules are added, one at its whole size and one at its header
    // size, each with a hash made only of 'b' or 'c' digits. An added rule thus competes at
    // exactly the sizes a built-in file is looked up at.
    for (const TKnownCompiledFile& known : KnownCompiledFiles()) {
        text += "compiled-file other-" + std::to_string(known.Size) + " " + std::to_string(known.Size) + " " +
                std::string(64, 'b') + "\n";
        text += "compiled-from-header other-h" + std::to_string(known.HeaderSize) + " " +
                std::to_string(known.HeaderSize) + " " + std::string(64, 'c') + "\n";
    }
    TAddedRules rules;
    ReadRulesText(text, rules);
    TempTree tree;
    for (const char* file : {"s10-acad.fas.gz", "s11-acad.fas.gz"}) {
        SCOPED_TRACE(file);
        const std::string bytes = Sample(dir / file, tree);
        const std::string fromHeader = bytes.substr(bytes.find("FAS4-FILE"));
        for (const std::string& copy : {bytes, fromHeader}) {
            TStringInput alone(copy), withRules(copy);
            const TKnownCompiledFile* builtIn = MatchKnownCompiledFile(alone, copy.size());
            ASSERT_NE(builtIn, nullptr);
            // The lookup with added rules must return the same built-in entry, so a same-size
            // added rule may never displace it.
            EXPECT_EQ(MatchKnownCompiledFile(withRules, copy.size(), rules.CompiledFiles), builtIn);
        }
    }
}

TEST(KnownFiles, CompiledFilesAreHashedOnlyAtACandidateSize) {
    for (const TKnownCompiledFile& known : KnownCompiledFiles()) {
        // The header size plus the whole lead-in is the largest a file matched from its header may
        // be, so the candidate test must accept that size as well.
        EXPECT_TRUE(IsCompiledCandidateSize(known.Size));
        EXPECT_TRUE(IsCompiledCandidateSize(known.HeaderSize));
        EXPECT_TRUE(IsCompiledCandidateSize(known.HeaderSize + kMaxCompiledLeadIn));
        // Bytes of the right size but other content.
        const std::string other(known.Size, 'x');
        TStringInput input(other);
        EXPECT_EQ(MatchKnownCompiledFile(input, known.Size), nullptr);
        // Reads above zero show that a candidate size makes the content be read and hashed, in
        // contrast to the sizes checked at the end.
        EXPECT_GT(input.Reads, 0);
        // A file that grew after it was listed is not the known file.
        const std::string longer(known.Size + 10, 'x');
        TStringInput longerInput(longer);
        // The listed size is passed while the input holds ten bytes more. The test expects no
        // match, so bytes past the listed size are noticed rather than ignored.
        EXPECT_EQ(MatchKnownCompiledFile(longerInput, known.Size), nullptr);
    }
    std::uint64_t smallest = UINT64_MAX, largest = 0;
    for (const TKnownCompiledFile& known : KnownCompiledFiles()) {
        smallest = std::min({smallest, known.Size, known.HeaderSize});
        largest = std::max({largest, known.Size, known.HeaderSize + kMaxCompiledLeadIn});
    }
    for (std::uint64_t size : {std::uint64_t{3}, smallest - 1, largest + 1}) {
        const std::string bytes(size, 'x');
        TStringInput input(bytes);
        EXPECT_EQ(MatchKnownCompiledFile(input, size), nullptr);
        // Zero reads prove that a size outside every candidate bound, here 3 or just outside the
        // smallest and largest bounds, is rejected before the input is touched.
        EXPECT_EQ(input.Reads, 0) << "a size no known file can have is never read: " << size;
    }
}
