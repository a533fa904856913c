// Matching lines against the marker tables of the LISP source scanner.
#include "lisp/LispMarkers.h"

namespace vantrel {

namespace {

template <std::size_t N>
bool IsOneOf(std::string_view trimmed, const std::array<std::string_view, N>& table) {
    return std::find(table.begin(), table.end(), trimmed) != table.end();
}

}  // namespace

bool IsStartMarker(std::string_view trimmed) {
    return IsOneOf(trimmed, kStartMarkers);
}
bool IsBodyMarker(std::string_view trimmed) {
    return trimmed.empty() || IsOneOf(trimmed, kBodyMarkers);
}
bool IsEndMarker(std::string_view trimmed) {
    return trimmed.empty() || IsOneOf(trimmed, kEndMarkers);
}

}  // namespace vantrel
