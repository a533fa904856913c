// UTF-8 inside, UTF-16 at the Windows boundary, and the long-path form of a
// Windows path. Pure text work, no system calls: built and tested everywhere.
//
// Windows names are sequences of 16-bit units that need not be valid UTF-16
// (a lone surrogate is a legal name unit). So that every name survives the
// round trip, a lone surrogate is written as the three bytes its code point
// would take in UTF-8 (ED A0 80 to ED BF BF), the encoding known as WTF-8;
// paired surrogates become one 4-byte sequence as in plain UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

/// The length of the valid UTF-8 sequence that begins at text[i] (1 for an
/// ASCII byte), or 0 when none does: overlong forms, surrogates, stray
/// continuation bytes, cut sequences and values above U+10FFFF are invalid.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

/// Appends the UTF-8 bytes of the code point `cp` (surrogates included, as WTF-8).
void AppendUtf8(std::string& out, char32_t cp);

/// UTF-16 units (valid or not) to UTF-8, lone surrogates as WTF-8. Never fails.
std::string Utf16ToUtf8(std::u16string_view text);

/// UTF-8 (with WTF-8 lone surrogates) to UTF-16. Nothing when `text` holds a
/// byte sequence that encodes no code point: overlong forms, stray
/// continuation bytes, cut sequences, values above U+10FFFF. A name that
/// cannot be converted exactly is never guessed at.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

/// The form of a full Windows path that the wide file functions take at any
/// length: "C:\a" -> "\\?\C:\a", "\\srv\share\a" -> "\\?\UNC\srv\share\a".
/// Forward slashes become backslashes and repeated separators collapse (the
/// prefix turns off the system's own clean-up). A path that already has a
/// "\\?\" or "\\.\" prefix, and anything that is not a full drive or share
/// path, is returned unchanged. "." and ".." are not resolved: pass a path
/// that holds none.
std::u16string LongPath(std::u16string_view fullPath);

/// The server part of a share path, with its two leading backslashes
/// ("\\srv\share\a.lsp" -> "\\srv"); empty for any other path.
std::string ShareServer(std::string_view path);

}  // namespace vantrel
