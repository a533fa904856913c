// The marker tables of the LISP source scanner.
#include "LispMarkers.h"

#include <algorithm>
#include <array>

namespace vantrel {

namespace {

// Each entry is compared exactly, case-sensitively, with a whole trimmed line; a line that merely
// contains one does not match.
constexpr std::array<std::string_view, 5> kStartMarkers = {
    "(setq flagx t)",
    "(defun s::startup (/ old_cmd path dwgpath mnlpath apppath oldacad",
    "(defun s::startup ()",
    "10:21 2006-5-8(defun s::startup (/ old_cmd path dwgpath mnlpath apppath oldacad",
    ";z",
};

// The empty line is a body marker and an end marker too; it is tested apart.
constexpr std::array<std::string_view, 3> kBodyMarkers = {
    "(setq bz \"(setq flagx t)\")",
    "newacad nowdwg lspbj\twjm wjm1 wjqm wjqm1 wz ns1 ns2",
    "(setq old_cmd (getvar \"cmdecho\"))",
};

constexpr std::array<std::string_view, 3> kEndMarkers = {
    "(defun app(source target bz / flag flag1 wjm wjm1 text)",
    ")",
    "(setvar \"cmdecho\" 0)",
};

template <std::size_t N>
bool IsOneOf(std::string_view trimmed, const std::array<std::string_view, N>& table) {
    // A linear search; the tables hold at most five entries.
    return std::find(table.begin(), table.end(), trimmed) != table.end();
}

template <std::size_t N>
constexpr std::size_t Longest(const std::array<std::string_view, N>& table) {
    // Evaluated at compile time, so kLongest below is a constant.
    std::size_t longest = 0;
    for (std::string_view marker : table) longest = std::max(longest, marker.size());
    return longest;
}

// The copy line is included, so a reader built with this length keeps enough of a line to
// recognise it.
constexpr std::size_t kLongest =
    std::max({Longest(kStartMarkers), Longest(kBodyMarkers), Longest(kEndMarkers), kCopyLine.size()});

// Built at compile time, indexed by length: true where some marker has exactly that length. Index
// 0 stays false, since no table holds the empty line.
constexpr std::array<bool, kLongest + 1> kMarkerLengths = [] {
    std::array<bool, kLongest + 1> lengths{};
    for (std::string_view marker : kStartMarkers) lengths[marker.size()] = true;
    for (std::string_view marker : kBodyMarkers) lengths[marker.size()] = true;
    for (std::string_view marker : kEndMarkers) lengths[marker.size()] = true;
    lengths[kCopyLine.size()] = true;
    return lengths;
}();

}  // namespace

std::size_t LongestMarkerLength() { return kLongest; }

// The bound is checked before indexing: ")" makes 1 true, ";z" makes 2 true, and any length above
// kLongest is false without touching the table.
bool IsMarkerLength(std::size_t length) { return length <= kLongest && kMarkerLengths[length]; }

bool IsStartMarker(std::string_view trimmed) { return IsOneOf(trimmed, kStartMarkers); }
// The empty line counts as a body marker here, and as an end marker below.
bool IsBodyMarker(std::string_view trimmed) { return trimmed.empty() || IsOneOf(trimmed, kBodyMarkers); }
bool IsEndMarker(std::string_view trimmed) { return trimmed.empty() || IsOneOf(trimmed, kEndMarkers); }

}  // namespace vantrel
