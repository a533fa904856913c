// Checks the LISP tokenizer against a plain reference split of the same bytes,
// and the family matcher's result for consistency. Shared by the fuzz target
// and the unit tests, which replay its seed corpus.
#pragma once

#include "lisp/LispTokens.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::fuzz {

/// A token as the reference split sees it.
struct TRefToken {
    TLispTokenKind Kind;
    std::int64_t Line;
    std::int64_t EndLine;
    std::string Text;      ///< at most kMaxTokenText bytes
    std::uint64_t Length;  ///< the whole text's length
    bool Unterminated;
    bool operator==(const TRefToken&) const = default;
};

/// Splits `text` into tokens byte by byte, the whole text in memory.
std::vector<TRefToken> ReferenceTokens(std::string_view text);

/// A readable form of a token, for messages.
std::string Describe(const TRefToken& token);

/// Tokenizes `bytes` with TLispTokenizer, reading them in pieces whose sizes
/// are drawn from `pieceSeed` (0: whole blocks), compares every token with the
/// reference split, then runs the family matcher and checks that its result
/// fits the text. Returns "" when every check holds, otherwise what went wrong.
std::string CheckLispTokens(std::string_view bytes, std::uint32_t pieceSeed);

}  // namespace vantrel::fuzz
