// UTF-8 / UTF-16 conversion (with WTF-8 for lone surrogates) and long paths.
#include "base/WideText.h"

namespace vantrel {

namespace {

// A high unit (D800 to DBFF) followed by a low unit (DC00 to DFFF) encodes one code point above
// FFFF; either unit on its own is a lone surrogate.
bool IsHighSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Windows accepts either slash as a separator, so both count wherever a path is split or its
// separators collapsed.
bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool IsDriveLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

}  // namespace

// Expects i < text.size(). The lead byte fixes the length, and only the second byte's allowed
// range depends on it; every later byte needs just the 10xxxxxx pattern.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // E0 80 to E0 9F would be overlong three-byte forms of values below 0x800.
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        // F0 below 90 is an overlong four-byte form; F4 above 8F would pass U+10FFFF, so F4 8F BF
        // BF is the last sequence allowed.
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The size test comes first, so the second byte is read only when the whole sequence fits in
    // the text.
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return length;
}

// Picks the length by the value's range: U+4E2D gives E4 B8 AD (0x4E2D >> 12 is 4, its middle six
// bits 0x38, its low six bits 0x2D). Values from D800 to DFFF take three bytes, the WTF-8 form.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // Only a size hint: each unit takes one to three bytes, a pair four.
    out.reserve(text.size() * 3 / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        // A pair combines into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. A high unit at the end, or before a unit that is not low, stays alone.
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            char32_t low = text[++i];
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else {
            AppendUtf8(out, unit);  // a lone surrogate takes its 3-byte form
        }
    }
    return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    bool lastWasLoneHigh = false;  // a surrogate pair spelt as two 3-byte forms is not WTF-8
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        char32_t cp;
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            lastWasLoneHigh = false;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            // The lead keeps its payload bits (5, 4 or 3 for two, three or four bytes); each
            // continuation byte then shifts in six more.
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
        } else {
            return std::nullopt;  // a continuation byte, an overlong lead (C0, C1) or F5 to FF
        }
        // A sequence cut off by the end of the text fails instead of being read past the end.
        if (i + length > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Two-byte forms need no check, since a lead of C2 or more already gives at least 0x80; E0
        // 80 to E0 9F and F0 80 to F0 8F are caught as too small, F4 90 and above as too large.
        if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return std::nullopt;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            lastWasLoneHigh = false;
        } else {
            // ED A0 80 followed by ED B0 80, a high and a low surrogate each in three bytes, is
            // refused: the pair has its one four-byte spelling, and accepting both would give one
            // name two encodings.
            if (lastWasLoneHigh && IsLowSurrogate(cp)) return std::nullopt;
            out += static_cast<char16_t>(cp);  // lone surrogates included: WTF-8
            lastWasLoneHigh = IsHighSurrogate(cp);
        }
        i += length;
    }
    return out;
}

// Only a path beginning with a drive and a separator, or with two separators and a server name,
// gets a prefix.
std::u16string LongPath(std::u16string_view fullPath) {
    const std::u16string_view path = fullPath;
    if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
        (path[2] == u'?' || path[2] == u'.') && IsSeparator(path[3]))
        return std::u16string(path);

    std::u16string prefix;
    std::size_t rest;
    // For "C:\a" the prefix becomes \\?\C: and copying starts at the separator, giving \\?\C:\a.
    if (path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == u':' && IsSeparator(path[2])) {
        prefix = u"\\\\?\\";
        prefix += path.substr(0, 2);
        rest = 2;
    } else if (path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2])) {
        prefix = u"\\\\?\\UNC";
        rest = 1;  // keep one backslash before the server name
    } else {
        return std::u16string(path);
    }

    std::u16string out = prefix;
    out.reserve(prefix.size() + path.size());
    for (std::size_t i = rest; i < path.size(); ++i) {
        if (IsSeparator(path[i])) {
            // A separator right after a backslash already in the output is dropped, so "C:\\a//b"
            // gives \\?\C:\a\b; the prefix ends in a colon or C, so the first separator is always
            // kept.
            if (!out.empty() && out.back() == u'\\') continue;
            out += u'\\';
        } else {
            out += path[i];
        }
    }
    return out;
}

// Only backslashes count here, unlike LongPath: "//srv/share" gives an empty server.
std::string ShareServer(std::string_view path) {
    if (path.size() < 2 || path[0] != '\\' || path[1] != '\\') return {};
    // "\\?\" and "\\.\" lead a long path: "\\?\UNC\srv\share" is on the
    // server srv, anything else ("\\?\C:\...") on this machine.
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && path[3] == '\\') {
        const std::string_view rest = path.substr(4);
        auto is = [&rest](std::size_t at, char upper) { return (rest[at] & ~0x20) == upper; };
        if (rest.size() < 4 || !is(0, 'U') || !is(1, 'N') || !is(2, 'C') || rest[3] != '\\') return {};
        const std::size_t end = rest.find('\\', 4);
        // The server name runs to the next backslash or to the end: "\\?\UNC\srv\share" gives
        // "\\srv".
        return "\\\\" + std::string(rest.substr(4, end == std::string_view::npos ? end : end - 4));
    }
    // For "\\srv\share\a.lsp" the first backslash after the leading two is at 5, so "\\srv" is
    // kept; with no further backslash the whole path is returned.
    const std::size_t end = path.find('\\', 2);
    return std::string(path.substr(0, end));
}

}  // namespace vantrel
