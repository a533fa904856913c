// The AutoLISP tokenizer: token kinds, texts and line numbers on small texts,
// long tokens against the text cap, and the same tokens whatever pieces the
// file is read in (checked against the reference split of the fuzz target).
#include "ChunkedInput.h"
#include "lisp/LispTokens.h"
#include "LispTokensCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <array>
#include <string>
#include <vector>

using namespace vantrel;
using fuzz::TRefToken;
using K = TLispTokenKind;

namespace {

// Each test feeds a text through TChunkedInput into TLispTokenizer and reads tokens with Next
// until it returns false. The token fields are copied into TRefToken records, so a whole token
// list can be compared in one EXPECT_EQ, both against hand-written lists built with Tok and
// against fuzz::ReferenceTokens. Every check is repeated with several piece sizes, so results must
// not depend on where reads split the text. The generated-text and corpus tests pass their input
// to fuzz::CheckLispTokens, where an empty returned string means every check held.
std::vector<TRefToken> Tokens(const std::string& text, std::size_t piece = 0) {
    // A piece of 0 becomes one byte more than the text, so the whole text fits in a single piece,
    // and the size is still nonzero (1) for the empty text.
    TChunkedInput input(text, piece == 0 ? text.size() + 1 : piece);
    TLispTokenizer tokenizer(input);
    std::vector<TRefToken> tokens;
    TLispToken token;
    // The one token object is reused on every call, so its Text is copied into a std::string and
    // each record keeps its own text.
    while (tokenizer.Next(token))
        tokens.push_back({token.Kind, token.Line, token.EndLine, std::string(token.Text), token.Length,
                          token.Unterminated});
    return tokens;
}

TRefToken Tok(K kind, std::int64_t line, std::string text, std::int64_t endLine = 0,
              bool unterminated = false) {
    std::uint64_t length = text.size();
    return {kind, line, endLine ? endLine : line, std::move(text), length, unterminated};
}

struct TCase {
    const char* Name;
    std::string Text;
    std::vector<TRefToken> Expected;
};

}  // namespace

TEST(LispTokens, SmallTexts) {
    const std::vector<TCase> cases = {
        {"a form",
         "(setq a 12)",
         {Tok(K::Open, 1, "("), Tok(K::Symbol, 1, "setq"), Tok(K::Symbol, 1, "a"), Tok(K::Number, 1, "12"),
          Tok(K::Close, 1, ")")}},
        {"escaped quote in a string",
         R"(("a\"b" x))",
         {Tok(K::Open, 1, "("), Tok(K::String, 1, R"(a\"b)"), Tok(K::Symbol, 1, "x"), Tok(K::Close, 1, ")")}},
        {"escaped backslash ends before the quote",
         R"("a\\" b)",
         {Tok(K::String, 1, R"(a\\)"), Tok(K::Symbol, 1, "b")}},
        {"delimiters inside a string",
         "\"(x ; y)\" z",
         {Tok(K::String, 1, "(x ; y)"), Tok(K::Symbol, 1, "z")}},
        {"empty string", "\"\"", {Tok(K::String, 1, "")}},
        {"line comment", "a ; (b \"c\n d", {Tok(K::Symbol, 1, "a"), Tok(K::Symbol, 2, "d")}},
        {"line comment glued to a symbol", "a;b\nc", {Tok(K::Symbol, 1, "a"), Tok(K::Symbol, 2, "c")}},
        {"comment at the end without a line end", "a ;b", {Tok(K::Symbol, 1, "a")}},
        {"block comment over lines", "a ;| b\n\"c\n |; d", {Tok(K::Symbol, 1, "a"), Tok(K::Symbol, 3, "d")}},
        {"block comment is not closed by its own bar", ";|;x|;y", {Tok(K::Symbol, 1, "y")}},
        {"block comment without an end", "a ;| b\n c", {Tok(K::Symbol, 1, "a")}},
        {"block comment ending in a bar", "a ;| b|", {Tok(K::Symbol, 1, "a")}},
        {"quote forms",
         "'(1 . 2) 'x (quote y)",
         {Tok(K::Quote, 1, "'"), Tok(K::Open, 1, "("), Tok(K::Number, 1, "1"), Tok(K::Symbol, 1, "."),
          Tok(K::Number, 1, "2"), Tok(K::Close, 1, ")"), Tok(K::Quote, 1, "'"), Tok(K::Symbol, 1, "x"),
          Tok(K::Open, 1, "("), Tok(K::Symbol, 1, "quote"), Tok(K::Symbol, 1, "y"), Tok(K::Close, 1, ")")}},
        {"quote glued to symbols",
         "a'b",
         {Tok(K::Symbol, 1, "a"), Tok(K::Quote, 1, "'"), Tok(K::Symbol, 1, "b")}},
        {"CR LF, lone CR and LF",
         "a\r\nb\rc\nd\r\r\ne",
         {Tok(K::Symbol, 1, "a"), Tok(K::Symbol, 2, "b"), Tok(K::Symbol, 2, "c"), Tok(K::Symbol, 3, "d"),
          Tok(K::Symbol, 4, "e")}},
        {"blank lines", "\n\n\r\n  \t\nx", {Tok(K::Symbol, 5, "x")}},
        {"Ctrl-Z ends the text", "a\n\x1a b\n", {Tok(K::Symbol, 1, "a")}},
        {"Ctrl-Z inside a string", "\"ab\x1a cd\"", {Tok(K::String, 1, "ab", 1, true)}},
        {"Ctrl-Z inside a block comment", "x ;| a \x1a |; y", {Tok(K::Symbol, 1, "x")}},
        {"string over lines", "\"a\r\nb\nc\" d", {Tok(K::String, 1, "a\r\nb\nc", 3), Tok(K::Symbol, 3, "d")}},
        {"escaped line end in a string",
         "\"a\\\nb\" c",
         {Tok(K::String, 1, "a\\\nb", 2), Tok(K::Symbol, 2, "c")}},
        {"unterminated string",
         "(x \"abc\n",
         {Tok(K::Open, 1, "("), Tok(K::Symbol, 1, "x"), Tok(K::String, 1, "abc\n", 2, true)}},
        {"unterminated string ending in a backslash", "\"ab\\", {Tok(K::String, 1, "ab\\", 1, true)}},
        {"numbers",
         "-12 +3.5 .5 1e3 1.5E-2 7. 0000",
         {Tok(K::Number, 1, "-12"), Tok(K::Number, 1, "+3.5"), Tok(K::Number, 1, ".5"),
          Tok(K::Number, 1, "1e3"), Tok(K::Number, 1, "1.5E-2"), Tok(K::Number, 1, "7."),
          Tok(K::Number, 1, "0000")}},
        {"symbols that look almost like numbers",
         "1e - + . 1+ 10:21 2006-5-8 1.2.3",
         {Tok(K::Symbol, 1, "1e"), Tok(K::Symbol, 1, "-"), Tok(K::Symbol, 1, "+"), Tok(K::Symbol, 1, "."),
          Tok(K::Symbol, 1, "1+"), Tok(K::Symbol, 1, "10:21"), Tok(K::Symbol, 1, "2006-5-8"),
          Tok(K::Symbol, 1, "1.2.3")}},
        {"glued timestamp",
         "10:21 2006-5-8(defun",
         {Tok(K::Symbol, 1, "10:21"), Tok(K::Symbol, 1, "2006-5-8"), Tok(K::Open, 1, "("),
          Tok(K::Symbol, 1, "defun")}},
        {"NUL and bytes above 127",
         std::string("\xff\xfe(\0a\x80", 6),
         {Tok(K::Symbol, 1, "\xff\xfe"), Tok(K::Open, 1, "("), Tok(K::Symbol, 1, "a\x80")}},
        {"symbols with odd bytes",
         "s::startup *error* c:zz` |x| #'a",
         {Tok(K::Symbol, 1, "s::startup"), Tok(K::Symbol, 1, "*error*"), Tok(K::Symbol, 1, "c:zz`"),
          Tok(K::Symbol, 1, "|x|"), Tok(K::Symbol, 1, "#"), Tok(K::Quote, 1, "'"), Tok(K::Symbol, 1, "a")}},
        {"empty text", "", {}},
        {"only blanks and comments", " ;a\n;|b|;\r\n", {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Read whole first; the later piece sizes of 1 and 3 place boundaries inside strings,
        // comments, escapes and CR LF pairs.
        EXPECT_EQ(Tokens(c.Text), c.Expected);
        // The same tokens when the file comes in pieces of one and of three bytes.
        EXPECT_EQ(Tokens(c.Text, 1), c.Expected);
        EXPECT_EQ(Tokens(c.Text, 3), c.Expected);
        // And the same as the reference split.
        EXPECT_EQ(fuzz::ReferenceTokens(c.Text), c.Expected);
    }
}

// The comment lines a token reports: where the last two ";" comments since
// the token before it begin, the later first.
TEST(LispTokens, CommentLinesBeforeAToken) {
    using TLines = std::array<std::int64_t, 2>;
    struct TCase {
        const char* Name;
        std::string Text;
        std::vector<TLines> Expected;  // by token
    } cases[] = {
        {"none", "a b\nc", {{0, 0}, {0, 0}, {0, 0}}},
        {"one line comment", ";x\na", {{1, 0}}},
        {"two, the later first", ";x\r\n\n;y\na", {{3, 1}}},
        {"three: the last two", ";x\n;y\n;z\na", {{3, 2}}},
        {"after a token on its line, then only for the next token", "a ;x\nb c", {{0, 0}, {1, 0}, {0, 0}}},
        {"a block comment, on the line where it ends", ";| x\n y |;\na", {{2, 0}}},
        {"a lone CR ends no line", ";x\ry\na", {{1, 0}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // One-byte pieces split each ";" from the line end that closes its comment.
        for (std::size_t piece : {c.Text.size() + 1, std::size_t{1}}) {
            TChunkedInput input(c.Text, piece);
            TLispTokenizer tokenizer(input);
            TLispToken token;
            std::vector<TLines> got;
            while (tokenizer.Next(token)) got.push_back(token.CommentLines);
            EXPECT_EQ(got, c.Expected) << "read " << piece << " bytes at a time";
        }
    }
}

// Each token here is longer than the kept text. The tokenizer keeps only the first kMaxTokenText
// bytes in Text, but Length counts every byte, and Kind, EndLine and Unterminated still describe
// the whole token.
TEST(LispTokens, LongTokensKeepTheirBeginningAndLength) {
    struct TLong {
        const char* Name;
        std::string Text;
        K Kind;
        std::uint64_t Length;
        std::int64_t EndLine;
        bool Unterminated;
    };
    // With 400 zeros the kept part holds only zeros. The expected kinds show that what follows
    // past the cap still decides the kind: the zeros alone are a Number, while an added letter or
    // "e5" makes a Symbol of length 401 or 402.
    const std::string zeros(400, '0');
    const std::vector<TLong> cases = {
        {"a symbol of 1 MB", std::string(1 << 20, 'x') + " y", K::Symbol, 1 << 20, 1, false},
        {"a padding line of 400 zeros", zeros + "\r\n(y", K::Number, 400, 1, false},
        {"zeros then a letter", zeros + "x y", K::Symbol, 401, 1, false},
        {"zeros with an exponent beyond the kept part", zeros + "e5 y", K::Symbol, 402, 1, false},
        {"a string of 200 KB over many lines",
         "\"" + std::string(100000, 'a') + "\n" + std::string(100000, 'b') + "\" y", K::String, 200001, 2,
         false},
        {"an unterminated long string", "\"" + std::string(300000, 'q'), K::String, 300000, 1, true},
        {"a long symbol up to the end", std::string(70000, 'z'), K::Symbol, 70000, 1, false},
    };
    for (const TLong& c : cases) {
        SCOPED_TRACE(c.Name);
        // The pieces are the whole text, 1000 bytes and 7 bytes, so a long token crosses many
        // piece boundaries.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1000}, std::size_t{7}}) {
            std::vector<TRefToken> tokens = Tokens(c.Text, piece);
            ASSERT_FALSE(tokens.empty());
            const TRefToken& first = tokens.front();
            EXPECT_EQ(first.Kind, c.Kind);
            EXPECT_EQ(first.Length, c.Length);
            // Every case is longer than the cap, so the kept text must be exactly kMaxTokenText
            // bytes, never shorter.
            EXPECT_EQ(first.Text.size(), kMaxTokenText);
            EXPECT_EQ(first.Line, 1);
            EXPECT_EQ(first.EndLine, c.EndLine);
            EXPECT_EQ(first.Unterminated, c.Unterminated);
            // The full list is also compared with the reference, which covers the short "y" token
            // that follows each long one.
            EXPECT_EQ(tokens, fuzz::ReferenceTokens(c.Text));
        }
    }
}

// A generated text of ordinary and awkward pieces, much longer than the
// tokenizer's block, read whole and in pieces of many sizes: tokens and lines
// as the reference split has them, wherever the blocks end.
TEST(LispTokens, SameTokensWhereverTheBlocksEnd) {
    std::string text;
    const char* const parts[] = {"(setq a \"x\\\"y\")\r\n",
                                 "; comment (\n",
                                 ";| block\r\n |;",
                                 "'(1 . 2.5) ",
                                 "\"line\nbreak\" ",
                                 "sym\xe4\xb8\xad ",
                                 "\r",
                                 "(defun s::startup (/ a b)\n"};
    // A fixed starting state makes the generated text identical on every run, so a failure can be
    // reproduced.
    std::uint32_t state = 7;
    while (text.size() < 300000) {
        // A linear congruential step; its upper bits are used below because the low bits of this
        // recurrence repeat with short periods.
        state = state * 1103515245u + 12345u;
        // The parts include a lone CR, a UTF-8 symbol and strings and comments over lines, chosen
        // in pseudo-random order.
        text += parts[(state >> 16) % std::size(parts)];
        // About one step in 50 adds a symbol of 200 to 399 'k' bytes, so long tokens also cross
        // block boundaries.
        if ((state >> 8) % 50 == 0) text += std::string(200 + (state >> 20) % 200, 'k') + " ";
    }
    // Each seed picks a different series of piece sizes inside the check; a non-empty result is
    // the failure message.
    for (std::uint32_t seed : {0u, 1u, 2u, 99u})
        EXPECT_EQ(fuzz::CheckLispTokens(text, seed), "") << "piece seed " << seed;
}

// The fuzz target's seeds and regressions, through the same checks.
TEST(LispTokens, FuzzSeedsAndRegressionsHold) {
    int replayed = 0;
    for (const char* folder : {"corpus/tokens", "regressions/tokens"}) {
        std::filesystem::path dir = std::filesystem::path(VANTREL_FUZZ_DIR) / folder;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            // Names starting with a dot are skipped, so hidden files in the folders are not
            // replayed.
            if (entry.path().filename().string().front() == '.') continue;
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            // The file is read as raw bytes, so NUL, CR and Ctrl-Z bytes reach the check
            // unchanged.
            std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            // An empty file has no seed byte, so it is skipped and not counted.
            if (input.empty()) continue;
            // The first byte is the piece seed and the rest is the text, matching how the fuzz
            // target splits its input.
            EXPECT_EQ(
                fuzz::CheckLispTokens(std::string_view(input).substr(1), static_cast<std::uint8_t>(input[0])),
                "");
            ++replayed;
        }
    }
    // Fails when no file was replayed, so a wrong or empty corpus path cannot pass silently;
    // VANTREL_FUZZ_DIR must be a string literal for this concatenation.
    EXPECT_GT(replayed, 0) << "no seed corpus found in " VANTREL_FUZZ_DIR;
}
