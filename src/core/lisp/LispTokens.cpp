// The AutoLISP tokenizer.
#include "lisp/LispTokens.h"

#include <algorithm>
#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vantrel {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
constexpr char kCtrlZ = 26;
// Bytes MakeRoom keeps ahead of a token's start: a token that fits in
// kMaxTokenText bytes, its delimiter and one byte of look-ahead.
constexpr std::size_t kRoom = kMaxTokenText + 2;

// Byte classes: 0 symbol text, 1 blank (0-32), 2 a delimiter that is not blank.
constexpr std::array<std::uint8_t, 256> kClass = [] {
    std::array<std::uint8_t, 256> c{};
    for (int i = 0; i <= 32; ++i) c[static_cast<std::size_t>(i)] = 1;
    for (unsigned char d : {'(', ')', '\'', '"', ';'}) c[d] = 2;
    return c;
}();

bool IsSymbolByte(char c) {
    return kClass[static_cast<unsigned char>(c)] == 0;
}

// The first byte in [p, end) that ends a symbol, or end.
const char* SymbolEnd(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i blanks = _mm_set1_epi8(' ');
    const __m128i open = _mm_set1_epi8('('), close = _mm_set1_epi8(')'), quote = _mm_set1_epi8('\'');
    const __m128i dquote = _mm_set1_epi8('"'), semi = _mm_set1_epi8(';');
    // Short symbols are the rule: look at a few bytes one by one first.
    for (int i = 0; i < 16 && p < end; ++i, ++p)
        if (!IsSymbolByte(*p)) return p;
    while (end - p >= 16) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(
            _mm_cmpeq_epi8(_mm_max_epu8(c, blanks), blanks),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, open), _mm_cmpeq_epi8(c, close)),
                         _mm_or_si128(_mm_cmpeq_epi8(c, quote),
                                      _mm_or_si128(_mm_cmpeq_epi8(c, dquote), _mm_cmpeq_epi8(c, semi)))));
        if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && IsSymbolByte(*p)) ++p;
    return p;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether `text` reads as an AutoLISP integer or real:
// [+-] (digits [. digits] | . digits) [(e|E) [+-] digits].
bool ReadsAsNumber(std::string_view text) {
    std::size_t i = 0, n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < n && IsDigit(text[i])) ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && IsDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < n && IsDigit(text[i])) ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == n;
}

}  // namespace

TLispTokenizer::TLispTokenizer(TInputFile& in) : In_(in), Buffer_(kBlockSize) {
    Long_.reserve(kMaxTokenText);
}

// Reads the next block into an empty buffer.
bool TLispTokenizer::Fill() {
    Pos_ = Limit_ = 0;
    if (EndOfText_) return false;
    std::size_t count = In_.Read(Buffer_.data(), Buffer_.size());
    if (count == 0) {
        EndOfText_ = true;
        return false;
    }
    if (const void* z = std::memchr(Buffer_.data(), kCtrlZ, count)) {
        count = static_cast<std::size_t>(static_cast<const char*>(z) - Buffer_.data());
        EndOfText_ = true;
    }
    Limit_ = count;
    return count > 0;
}

// Makes sure at least kRoom bytes are unread in the buffer, or all that is
// left of the text: moves the unread bytes to the front and reads behind them.
// False when nothing at all is left.
bool TLispTokenizer::MakeRoom() {
    while (Limit_ - Pos_ < kRoom && !EndOfText_) {
        std::size_t left = Limit_ - Pos_;
        std::memmove(Buffer_.data(), Buffer_.data() + Pos_, left);
        Pos_ = 0;
        Limit_ = left;
        std::size_t count = In_.Read(Buffer_.data() + Limit_, Buffer_.size() - Limit_);
        if (count == 0) {
            EndOfText_ = true;
            break;
        }
        if (const void* z = std::memchr(Buffer_.data() + Limit_, kCtrlZ, count)) {
            count = static_cast<std::size_t>(static_cast<const char*>(z) - (Buffer_.data() + Limit_));
            EndOfText_ = true;
        }
        Limit_ += count;
    }
    return Pos_ < Limit_;
}

// Skips to the first byte of the next token, counting the lines passed.
// False at the end of the text.
bool TLispTokenizer::SkipBlanksAndComments() {
    for (;;) {
        const char* data = Buffer_.data();
        while (Pos_ < Limit_) {
            char c = data[Pos_];
            if (static_cast<unsigned char>(c) > ' ') {
                if (c != ';') return true;
                CommentLines_ = {Line_, CommentLines_[0]};
                if (!(MakeRoom() && Pos_ + 1 < Limit_ && Buffer_[Pos_ + 1] == '|' ? SkipBlockComment()
                                                                                  : SkipLineComment()))
                    return false;
                data = Buffer_.data();
                continue;
            }
            Line_ += c == '\n';
            ++Pos_;
        }
        if (!Fill()) return false;
    }
}

// Skips a ";" comment up to its LF, which is left for the caller to count.
bool TLispTokenizer::SkipLineComment() {
    for (;;) {
        if (const void* lf = std::memchr(Buffer_.data() + Pos_, '\n', Limit_ - Pos_)) {
            Pos_ = static_cast<std::size_t>(static_cast<const char*>(lf) - Buffer_.data());
            return true;
        }
        if (!Fill()) return false;
    }
}

// Skips a ";|" comment through its "|;", counting its lines. An unclosed one
// runs to the end of the text.
bool TLispTokenizer::SkipBlockComment() {
    Pos_ += 2;
    for (;;) {
        const char* begin = Buffer_.data() + Pos_;
        const char* end = Buffer_.data() + Limit_;
        const char* bar =
            static_cast<const char*>(std::memchr(begin, '|', static_cast<std::size_t>(end - begin)));
        const char* stop = bar ? bar : end;
        Line_ += std::count(begin, stop, '\n');
        if (!bar) {
            if (!Fill()) return false;
            continue;
        }
        Pos_ = static_cast<std::size_t>(bar - Buffer_.data());
        if (Pos_ + 1 == Limit_ && !MakeRoom()) return false;
        if (Pos_ + 1 == Limit_) {  // a "|" as the text's last byte
            Pos_ = Limit_;
            return false;
        }
        if (Buffer_[Pos_ + 1] == ';') {
            Pos_ += 2;
            CommentLines_[0] = Line_;
            return true;
        }
        ++Pos_;
    }
}

// Adds [begin, end) to a token that has outgrown the buffer: keeps the first
// kMaxTokenText bytes in Long_ and counts the rest.
void TLispTokenizer::KeepLong(const char* begin, const char* end, std::uint64_t& length) {
    std::size_t size = static_cast<std::size_t>(end - begin);
    if (Long_.size() < kMaxTokenText) Long_.append(begin, std::min(size, kMaxTokenText - Long_.size()));
    length += size;
}

void TLispTokenizer::ReadSymbol(TLispToken& token) {
    token.Line = token.EndLine = Line_;
    const char* begin = Buffer_.data() + Pos_;
    const char* end = Buffer_.data() + Limit_;
    const char* stop = SymbolEnd(begin, end);
    // A number reads as one in its first kMaxTokenText bytes and has only digits after them.
    bool digitsAfter = true;
    if (stop < end || EndOfText_) {
        std::size_t size = static_cast<std::size_t>(stop - begin);
        token.Text = std::string_view(begin, std::min(size, kMaxTokenText));
        token.Length = size;
        digitsAfter = std::all_of(begin + token.Text.size(), stop, IsDigit);
        Pos_ = static_cast<std::size_t>(stop - Buffer_.data());
    } else {
        // Longer than kMaxTokenText: the buffer held kRoom bytes when it began.
        Long_.clear();
        std::uint64_t length = 0;
        KeepLong(begin, stop, length);
        const char* digitsFrom = begin + Long_.size();
        for (;;) {
            if (digitsAfter) digitsAfter = std::all_of(digitsFrom, stop, IsDigit);
            Pos_ = Limit_;
            if (!Fill()) break;
            begin = digitsFrom = Buffer_.data();
            end = begin + Limit_;
            stop = SymbolEnd(begin, end);
            KeepLong(begin, stop, length);
            if (stop < end) {
                if (digitsAfter) digitsAfter = std::all_of(digitsFrom, stop, IsDigit);
                Pos_ = static_cast<std::size_t>(stop - Buffer_.data());
                break;
            }
        }
        token.Text = Long_;
        token.Length = length;
    }
    token.Kind = digitsAfter && ReadsAsNumber(token.Text) ? TLispTokenKind::Number : TLispTokenKind::Symbol;
}

void TLispTokenizer::ReadString(TLispToken& token) {
    token.Kind = TLispTokenKind::String;
    token.Line = Line_;
    ++Pos_;  // the opening quote
    const char* data = Buffer_.data();
    std::size_t begin = Pos_;
    bool escaped = false;  // the byte before was an escaping backslash
    bool isLong = false;
    std::uint64_t length = 0;
    for (;;) {
        std::size_t i = Pos_;
        for (; i < Limit_; ++i) {
            char c = data[i];
            if (c == '\n') ++Line_;
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                break;
            }
        }
        if (i < Limit_) {  // the closing quote
            if (isLong) {
                KeepLong(data + begin, data + i, length);
            } else {
                length = i - begin;
                token.Text = std::string_view(data + begin, std::min<std::size_t>(length, kMaxTokenText));
            }
            Pos_ = i + 1;
            break;
        }
        if (!isLong && EndOfText_) {
            length = i - begin;
            token.Text = std::string_view(data + begin, std::min<std::size_t>(length, kMaxTokenText));
            token.Unterminated = true;
            Pos_ = i;
            break;
        }
        if (!isLong) {
            Long_.clear();
            isLong = true;
        }
        KeepLong(data + begin, data + i, length);
        Pos_ = Limit_;
        if (!Fill()) {
            token.Unterminated = true;
            break;
        }
        data = Buffer_.data();
        begin = 0;
    }
    if (isLong) token.Text = Long_;
    token.Length = length;
    token.EndLine = Line_;
}

bool TLispTokenizer::Next(TLispToken& token) {
    CommentLines_ = {};
    if (!SkipBlanksAndComments()) return false;
    MakeRoom();
    token.Unterminated = false;
    token.CommentLines = CommentLines_;
    const char* p = Buffer_.data() + Pos_;
    switch (*p) {
        case '(':
        case ')':
        case '\'':
            token.Kind = *p == '('   ? TLispTokenKind::Open
                         : *p == ')' ? TLispTokenKind::Close
                                     : TLispTokenKind::Quote;
            token.Line = token.EndLine = Line_;
            token.Text = std::string_view(p, 1);
            token.Length = 1;
            ++Pos_;
            return true;
        case '"': ReadString(token); return true;
        default: ReadSymbol(token); return true;
    }
}

}  // namespace vantrel
