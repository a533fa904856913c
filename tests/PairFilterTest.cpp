// The pair filter: every kernel this processor runs marks exactly the places
// a plain byte-by-byte look finds, and the reading pass built on it finds the
// markers and the family texts wherever the block boundaries fall.
#include "ChunkedInput.h"
#include "lisp/FamilyRules.h"
#include "lisp/LispMarkers.h"
#include "scan/SourceRepair.h"
#include "lisp/PairFilter.h"
#include "VirusBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace vantrel;

namespace {

// The line texts the filter marks by their two-byte pairs; ";z" is a whole text of exactly one
// pair.
const std::vector<std::string_view> kLineTexts = {"(setq flagx t)", ";z", "(defun s::startup ()"};
// More first bytes than the tables have groups: some pairs share one.
const std::vector<std::string> kNeedles = {"base.dcl", "acadapp", "doc.lsp", "acadiso"};

// Folds ASCII capitals only, so bytes such as 0xe9 and 0x80 stay as they are and needles match
// without case only in ASCII.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Hits holds one bit per byte, 64 to a word; Lines counts LF bytes, CtrlZ records any byte 26, and
// Needle records any needle found after folding.
struct TExpected {
    std::vector<std::uint64_t> Hits;
    std::size_t Lines = 0;
    bool CtrlZ = false, Needle = false;
};

// The marks as a plain look at every byte defines them.
TExpected Expect(const TPairFilter& filter, const std::string& data, bool atEnd) {
    TExpected want;
    // Rounds up to whole words: 65 bytes need 2 words, and an empty block needs none.
    const std::size_t words = (data.size() + 63) / 64;
    want.Hits.assign(words, 0);
    for (std::size_t i = 0; i < data.size(); ++i) {
        auto set = [&](std::vector<std::uint64_t>& bits) { bits[i / 64] |= std::uint64_t{1} << (i % 64); };
        want.Lines += data[i] == '\n';
        want.CtrlZ = want.CtrlZ || data[i] == 26;
        // The last byte starts no pair, and a CR there is marked only when the block ends the
        // input, since a following block could begin with LF.
        if (i + 1 == data.size()) {
            if (atEnd && data[i] == '\r') set(want.Hits);
            continue;
        }
        // A pair sets a bit only if it is one of the filter's pairs and also occurs inside some
        // line text; pairs that appear only in needles leave the bit clear.
        const bool lineText =
            std::any_of(filter.Pairs().begin(), filter.Pairs().end(), [&](const std::string& p) {
                return data.compare(i, 2, p) == 0 &&
                       std::any_of(kLineTexts.begin(), kLineTexts.end(),
                                   [&](std::string_view t) { return t.find(p) != t.npos; });
            });
        // A CR followed by LF is not marked, but a lone CR is: in "a\rb" bit 1 is set, and in
        // "a\r\nb" no bit is set.
        if (lineText || (data[i] == '\r' && data[i + 1] != '\n')) set(want.Hits);
    }
    // Needles are searched in the whole block at once, whatever atEnd says.
    std::string folded = data;
    std::transform(folded.begin(), folded.end(), folded.begin(), Lower);
    for (const std::string& needle : kNeedles)
        want.Needle = want.Needle || folded.find(needle) != folded.npos;
    return want;
}

// Text made mostly of the bytes the filter cares about, so that pairs,
// near misses, lone CRs, CR LFs and case changes all occur.
std::string RandomText(std::mt19937& random, std::size_t size) {
    static const std::string alphabet =
        "gxGX:;zZs(S.dDbaseBASEcl\r\n\n  acadAPPpdoLtiIsSoO*J\x1a\xe9\x80\x8a\t";
    std::string text(size, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    // Now and then a whole text, cut anywhere by the block's end.
    if (size > 20 && random() % 2) {
        const std::string whole = random() % 2 ? "(setq flagx t)" : "BASE.Dcl";
        text.replace(random() % (size - whole.size()), whole.size(), whole);
    }
    return text;
}

}  // namespace

TEST(PairFilter, EveryKernelMarksWhatAPlainLookFinds) {
    const TPairFilter filter(kLineTexts, kNeedles);
    // Scalar is always checked; Ssse3 is added whenever the best kernel is not scalar, and Avx2
    // only when it is the best.
    std::vector<TPairKernel> kernels = {TPairKernel::Scalar};
    if (BestPairKernel() != TPairKernel::Scalar) kernels.push_back(TPairKernel::Ssse3);
    if (BestPairKernel() == TPairKernel::Avx2) kernels.push_back(TPairKernel::Avx2);
    // A fixed seed lets a failing size be reproduced.
    std::mt19937 random(20261214);
    // Sizes around the kernels' strides, and blocks of a real read's size.
    std::vector<std::size_t> sizes = {0, 1, 2, 63, 64, 65, 66, 127, 128, 129, 200, 4096, 65536 + 16};
    for (int i = 0; i < 40; ++i) sizes.push_back(random() % 1000);
    for (std::size_t size : sizes) {
        const std::string data = RandomText(random, size);
        // Each block is tried both as a middle block and as the last, which changes only how a
        // final CR is marked.
        for (bool atEnd : {false, true}) {
            const TExpected want = Expect(filter, data, atEnd);
            for (TPairKernel kernel : kernels) {
                SCOPED_TRACE("size " + std::to_string(size) + ", kernel " + std::to_string(int(kernel)) +
                             (atEnd ? ", at the end" : ""));
                // Every word starts all ones, so any word Mark leaves unwritten fails the
                // comparison, and one extra word catches writes past the block.
                std::vector<std::uint64_t> hits(want.Hits.size() + 1, ~0ULL);
                bool needle = false;
                const TBlockMarks got =
                    filter.Mark(data.data(), data.size(), atEnd, true, hits.data(), needle, kernel);
                EXPECT_EQ(hits.back(), ~0ULL) << "a word past the block was written";
                hits.pop_back();
                // An empty block has no expected words, so only the guard word is checked.
                if (size == 0) continue;
                EXPECT_EQ(hits, want.Hits);
                EXPECT_EQ(got.Lines, want.Lines);
                EXPECT_EQ(got.CtrlZ, want.CtrlZ);
                EXPECT_EQ(needle, want.Needle);
            }
        }
    }
}

// Refused inputs: a one-byte text with no pair, a needle longer than kMaxNeedle, and non-ASCII
// bytes.
TEST(PairFilter, RefusesTextsItCannotRepresent) {
    const std::vector<std::string_view> tooShort = {"x"};
    EXPECT_THROW({ TPairFilter filter(tooShort, {}); }, std::logic_error);
    const std::vector<std::string> tooLong = {std::string(TPairFilter::kMaxNeedle + 1, 'q')};
    EXPECT_THROW({ TPairFilter filter({}, tooLong); }, std::logic_error);
    const std::vector<std::string_view> notAscii = {"\xc3\xa9\xc3\xa9"};
    EXPECT_THROW({ TPairFilter filter(notAscii, {}); }, std::logic_error);
}

TEST(PairFilter, ReadingPassFindsMarkersAndFamilyTextsAcrossBlocks) {
    const std::string clean = "(defun c:hello ()\r\n  (princ \"hello\")\r\n  (princ))\r\n";
    std::string longClean;
    while (longClean.size() < 70000) longClean += clean;
    const std::string& virus = vantrel::testing::kVirusBody;
    struct Case {
        const char* name;
        std::string bytes;
        std::int64_t startLine;
        bool infected, keptText, familyText;
    };
    const std::int64_t longLines = std::count(longClean.begin(), longClean.end(), '\n');
    const Case cases[] = {
        {"clean", clean, 0, false, false, false},
        {"markers after user code", clean + virus, 4, true, true, false},
        {"markers after a long clean part", longClean + virus, longLines + 1, true, true, false},
        {"markers alone after blank lines", "\r\n \t\r\n" + virus, 3, true, false, false},
        {"a lone CR inside a marker line", clean + "(setq fla\rgx t)\n(setq bz \"(setq flagx t)\")\n)\n", 4,
         true, true, false},
        {"a family text far into the file", longClean + "(findfile \"Base.DCL\")\r\n", 0, false, false, true},
        {"a family text after a Ctrl-Z is not read", clean + "\x1a(findfile \"base.dcl\")", 0, false, false,
         false},
        {"a loader name split by a line end", clean + "(load \"acad\napp\")\n", 0, false, false, false},
        {"a loader name at the very end", clean + "(load \"acadapp", 0, false, false, true},
    };
    for (const Case& c : cases) {
        // Read sizes of 1, 5 and 17 bytes cut the markers and texts at many places, while 1 MiB
        // reads the input in one piece; each size runs with 0, about half, or all of the bytes
        // lent.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{17}, std::size_t{1} << 20})
            for (std::size_t lent : {std::size_t{0}, c.bytes.size() / 2 + 3, c.bytes.size()}) {
                SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk) + ", " +
                             std::to_string(lent) + " bytes lent");
                TChunkedInput input(c.bytes, chunk, lent);
                const TLispScanState state = ReadLispSource(input, true);
                EXPECT_EQ(state.StartLine, c.startLine);
                EXPECT_EQ(state.Infected, c.infected);
                // KeptText is checked only for infected cases.
                if (c.infected) {
                    EXPECT_EQ(state.KeptText, c.keptText);
                }
                EXPECT_EQ(state.FamilyText, c.familyText);
                if (!c.infected) {
                    // For clean input, the line count covers bytes up to the first Ctrl-Z, plus
                    // one for a last line with no LF; "(load \"acadapp" ends that way and so
                    // counts 4 lines.
                    const std::string_view text = std::string_view(c.bytes).substr(0, c.bytes.find('\x1a'));
                    EXPECT_EQ(state.LineNumber,
                              std::count(text.begin(), text.end(), '\n') + (text.back() != '\n'));
                }
            }
    }
}
