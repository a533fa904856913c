// A quick look over a block of text for the few places worth a closer one:
// where one of a handful of byte pairs stands. Each text searched for is
// represented by its rarest pair, so a place without any pair holds none of
// the texts, and nearly all of a clean source is passed over at the speed of
// memory. All pairs are looked for at once, 32 bytes at a time where the
// processor allows (chosen when the program runs, so one build fits all).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

/// The number of LFs in data[0, size).
std::size_t CountLineEnds(const char* data, std::size_t size);

/// How the blocks are examined: every kind gives the same marks.
enum class TPairKernel { Scalar, Ssse3, Avx2 };

/// The fastest kind this processor runs.
TPairKernel BestPairKernel();

/// The pair of `text` least likely to stand in ordinary LISP code, by the
/// kind of its bytes (punctuation rarest, then uncommon letters; blanks,
/// parentheses and quotes are everywhere). `text` has at least two bytes.
std::string_view RarestPair(std::string_view text);

/// What TPairFilter::Mark found in a block besides its marks.
struct TBlockMarks {
    std::size_t Lines = 0;  ///< LFs
    bool Hits = false;      ///< a place was marked, perhaps only for a closer look that unmarked it
    bool CtrlZ = false;     ///< a byte 26 stands in the block
};

class TPairFilter {
public:
    /// The longest needle; a block is searched with this many bytes of the
    /// one before in front of it, so a needle across the boundary is found.
    static constexpr std::size_t kMaxNeedle = 16;

    /// `lineTexts`: texts a line that matters holds whole (matched exactly);
    /// `needles`: texts to report when found anywhere (letters in either
    /// case), each 2 to kMaxNeedle bytes long. Each must hold a pair of
    /// printable ASCII bytes.
    TPairFilter(std::span<const std::string_view> lineTexts, std::span<const std::string> needles);

    /// Marks in `hits`, one bit per byte of data[0, size) (bit i % 64 of
    /// word i / 64; (size + 63) / 64 words), the places where a line text's
    /// pair begins or a CR stands that no LF follows, and counts the LFs. The
    /// pair at the last byte needs the byte after the block: it is left
    /// unmarked unless `atEnd` says that none follows (a CR there is then
    /// marked). With `needles`, also sets `needleFound` when a needle stands
    /// wholly in the block.
    TBlockMarks Mark(const char* data, std::size_t size, bool atEnd, bool needles, std::uint64_t* hits,
                     bool& needleFound, TPairKernel kernel) const;
    TBlockMarks Mark(const char* data, std::size_t size, bool atEnd, bool needles, std::uint64_t* hits,
                     bool& needleFound) const {
        return Mark(data, size, atEnd, needles, hits, needleFound, Kernel_);
    }

    /// The pairs looked for: those of the line texts first.
    const std::vector<std::string>& Pairs() const { return Pairs_; }

    /// 8 groups of byte pairs, as nibble tables: a byte pair (a, b) is in
    /// group g when bit g is set in all four of First[a & 15], First[16 + (a >> 4)],
    /// Second[b & 15] and Second[16 + (b >> 4)].
    struct TTables {
        std::array<std::uint8_t, 32> First{}, Second{};
    };

private:
    bool IsLinePair(const char* at) const;
    bool NeedleAt(const char* data, std::size_t size, std::size_t at) const;

    std::vector<std::string> Pairs_;
    std::size_t LinePairs_ = 0;
    std::vector<std::string> Needles_;  // folded to lower case
    TTables LineTables_, AllTables_;
    TPairKernel Kernel_;
};

}  // namespace vantrel
