// A tokenizer for AutoLISP sources, for matching code, never for running it.
// It splits the bytes of a ".LSP" or ".MNL" file into parentheses, quotes,
// strings, symbols and numbers, skips comments, accepts any byte sequence and
// streams through fixed buffers: memory stays bounded however long the file,
// its lines or its tokens are.
#pragma once

#include "base/ByteIO.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

enum class TLispTokenKind : std::uint8_t {
    Open,    ///< (
    Close,   ///< )
    Quote,   ///< ' (the quote form's prefix)
    String,  ///< "..." ; Text is what stands between the quotes, escapes as written
    Symbol,  ///< any other run of bytes up to a delimiter
    /// A symbol that reads as an integer or a real (-12 3.5 .5 1e3 0000); for a
    /// token longer than kMaxTokenText: its first kMaxTokenText bytes do, and
    /// only digits follow them.
    Number,
};

/// The longest token text kept; longer tokens keep their first kMaxTokenText bytes.
inline constexpr std::size_t kMaxTokenText = 256;

/// One token.
struct TLispToken {
    TLispTokenKind Kind = TLispTokenKind::Open;
    /// 1-based line the token begins on, counted as the reading pass counts
    /// lines: a line ends at LF (a CR before it belongs to that end), a lone CR
    /// ends no line.
    std::int64_t Line = 0;
    /// The line it ends on; only a string can end on a later line than it begins.
    std::int64_t EndLine = 0;
    /// The token's bytes (for a string without its quotes), at most
    /// kMaxTokenText of them; valid until the next call of Next.
    std::string_view Text;
    /// The whole length of the text, also when Text holds only its beginning.
    std::uint64_t Length = 0;
    /// A string that reaches the end of the text without its closing quote.
    bool Unterminated = false;
    /// The lines on which the last two ";" comments between the token before
    /// and this one begin, the later one first; 0 where there is none. A ";|"
    /// comment counts as one on the line where it ends.
    std::array<std::int64_t, 2> CommentLines{};
    /// Text holds only the beginning of a longer token.
    bool Truncated() const { return Length > Text.size(); }
};

/// Splits a file into tokens. Delimiters are bytes 0-32, ( ) ' " and ;.
/// ";" starts a comment to the end of its line, ";|" a comment that ends at the
/// next "|;"; neither yields a token. In a string a backslash takes the next
/// byte with it, so \" does not end the string. A byte 26 (Ctrl-Z) ends the
/// text. Every other byte, NUL and bytes above 127 included, is text: bytes
/// 0-32 separate tokens, all others belong to symbols or strings.
class TLispTokenizer {
public:
    explicit TLispTokenizer(TInputFile& in);
    /// Reads the next token; false at the end of the text.
    /// Throws the EInOutError of a failing read.
    bool Next(TLispToken& token);
    /// The number of the line the reading stands on (1 + the LFs read so far).
    std::int64_t Line() const { return Line_; }

private:
    bool Fill();
    bool MakeRoom();
    bool SkipBlanksAndComments();
    bool SkipLineComment();
    bool SkipBlockComment();
    void ReadString(TLispToken& token);
    void ReadSymbol(TLispToken& token);
    void KeepLong(const char* begin, const char* end, std::uint64_t& length);

    TInputFile& In_;
    std::vector<char> Buffer_;
    std::size_t Pos_ = 0;  // unread bytes are Buffer_[Pos_, Limit_)
    std::size_t Limit_ = 0;
    bool EndOfText_ = false;  // the end of the file or a Ctrl-Z is in the buffer
    std::int64_t Line_ = 1;
    std::array<std::int64_t, 2> CommentLines_{};  // for the next token
    std::string Long_;  // the first kMaxTokenText bytes of a token that crossed a refill
};

}  // namespace vantrel
