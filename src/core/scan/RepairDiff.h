// What a repair removes from a LISP source, as data for a diff: the removed
// lines with a few kept lines around them, gathered while the repair reads
// the file, in memory that does not grow with the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

/// Kept lines shown before and after removed ones; removals closer than
/// twice this share one hunk.
inline constexpr std::size_t kDiffContext = 3;
/// Lines kept of one hunk; the others are counted only.
inline constexpr std::size_t kDiffHunkLines = 200;
/// Bytes kept of one line; the others are counted only.
inline constexpr std::size_t kDiffLineBytes = 512;
/// Hunks kept of one repair; the others are counted only.
inline constexpr std::size_t kDiffHunks = 32;

/// One line of the original as the repair splits it (at LF, CRs left out),
/// without its line end: at most kDiffLineBytes of it.
struct TDiffLine {
    bool Removed = false;
    std::string Text;
    std::uint64_t BytesLeftOut = 0;  ///< how much longer the line is
};

/// Removed lines and the kept lines around them. The numbers and counts are
/// those of a unified diff's hunk header: 1-based first lines (in the
/// original and in the repaired file) and the lines of each side.
struct TDiffHunk {
    std::int64_t OldStart = 0, OldCount = 0, NewStart = 0, NewCount = 0;
    std::vector<TDiffLine> Lines;   ///< the first kDiffHunkLines lines of the hunk
    std::int64_t LinesLeftOut = 0;  ///< the lines of the hunk not in Lines
};

/// The hunks of one repair.
struct TRepairDiff {
    std::vector<TDiffHunk> Hunks;   ///< the first kDiffHunks hunks
    std::int64_t HunksLeftOut = 0;  ///< the hunks not in Hunks
    bool Empty() const { return Hunks.empty(); }
};

/// Builds a repair's hunks from the lines of the original, one at a time in
/// their order, each kept or removed. Holds at most one hunk and the context
/// before it besides what it keeps.
class TDiffBuilder {
public:
    /// The next line of the original: `text` is at most kDiffLineBytes of
    /// it, `leftOut` how many bytes more it has.
    void Line(bool removed, std::string_view text, std::uint64_t leftOut = 0);
    /// The hunks, once every line was given.
    TRepairDiff Finish();

private:
    void Add(TDiffLine line);
    void Close();

    std::deque<TDiffLine> Context_;  // kept lines not (yet) in a hunk, at most kDiffContext + 1
    std::optional<TDiffHunk> Hunk_;  // the hunk being built
    std::size_t Trailing_ = 0;       // kept lines since the hunk's last removed one
    std::int64_t OldLines_ = 0, NewLines_ = 0;
    TRepairDiff Diff_;
};

}  // namespace vantrel
