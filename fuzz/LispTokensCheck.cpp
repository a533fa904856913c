// The tokenizer's reference checks.
#include "LispTokensCheck.h"

#include "lisp/FamilyRules.h"
#include "scan/SourceRepair.h"

#include <algorithm>
#include <cstring>
#include <regex>

namespace vantrel::fuzz {

namespace {

// Any byte up to 32 (space, controls, NUL) or one of ( ) ' " ; ends a symbol; the range test comes
// first, so NUL never reaches strchr, whose terminator would match it.
bool IsDelimiter(char c) {
    return static_cast<unsigned char>(c) <= 32 || std::strchr("()'\";", c) != nullptr;
}

// The whole text must match: an optional sign, digits with an optional fraction or a fraction
// alone, then an optional exponent; "+1.5e3" and ".5" read as numbers, while ".", "-" and "1e" do
// not.
bool ReadsAsNumber(const std::string& text) {
    static const std::regex number(R"([+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?)");
    return std::regex_match(text, number);
}

// Hands out the bytes in pieces of pseudo-random sizes.
class TPiecewiseInput : public TMemoryInput {
public:
    TPiecewiseInput(std::string_view bytes, std::uint32_t seed) : TMemoryInput(bytes), State_(seed) {}

protected:
    // Seed 0 hands out everything left; otherwise one LCG step gives a piece of 1 to 97 bytes,
    // capped by what is left, e.g. seed 1 gives state 1103527590, whose bits from 16 up are 16838,
    // 16838 % 97 = 57, so a 58-byte piece.
    std::size_t NextPiece(std::size_t left) override {
        if (State_ == 0) return left;
        State_ = State_ * 1103515245u + 12345u;
        return std::min<std::size_t>(left, 1 + (State_ >> 16) % 97);
    }

private:
    std::uint32_t State_;
};

}  // namespace

std::vector<TRefToken> ReferenceTokens(std::string_view text) {
    // Everything from the first Ctrl-Z on is ignored; with none, find gives npos and substr keeps
    // the whole text.
    text = text.substr(0, text.find('\x1a'));
    std::vector<TRefToken> tokens;
    std::int64_t line = 1;
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Counts the LFs in [from, to), for tokens and comments that span lines.
    auto lines = [&](std::size_t from, std::size_t to) {
        return static_cast<std::int64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(from),
                                                    text.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    };
    while (i < n) {
        char c = text[i];
        // Every byte up to 32 is blank, but only LF moves the line, so a lone CR starts no line.
        if (static_cast<unsigned char>(c) <= 32) {
            line += c == '\n';
            ++i;
        } else if (c == ';' && i + 1 < n && text[i + 1] == '|') {
            std::size_t close = text.find("|;", i + 2);
            std::size_t end = close == std::string_view::npos ? n : close + 2;
            line += lines(i, end);
            i = end;
        } else if (c == ';') {
            // The LF itself is left for the blank branch, which counts it; with no LF, npos is
            // capped to n.
            i = std::min(n, text.find('\n', i));
        } else if (c == '(' || c == ')' || c == '\'') {
            TLispTokenKind kind = c == '('   ? TLispTokenKind::Open
                                  : c == ')' ? TLispTokenKind::Close
                                             : TLispTokenKind::Quote;
            tokens.push_back({kind, line, line, std::string(1, c), 1, false});
            ++i;
        } else if (c == '"') {
            // A backslash shields the next byte, so \" does not close the string; the content is
            // kept raw, cut to kMaxTokenText, with Length the full size, and a string that reaches
            // the end is unterminated with i moved to n.
            std::size_t j = i + 1;
            bool escaped = false;
            for (; j < n; ++j) {
                if (escaped)
                    escaped = false;
                else if (text[j] == '\\')
                    escaped = true;
                else if (text[j] == '"')
                    break;
            }
            std::string_view content = text.substr(i + 1, j - i - 1);
            std::int64_t endLine = line + lines(i, j);
            tokens.push_back({TLispTokenKind::String, line, endLine,
                              std::string(content.substr(0, kMaxTokenText)), content.size(), j >= n});
            line = endLine;
            i = j >= n ? n : j + 1;
        } else {
            std::size_t j = i;
            while (j < n && !IsDelimiter(text[j])) ++j;
            std::string_view symbol = text.substr(i, j - i);
            std::string kept(symbol.substr(0, kMaxTokenText));
            std::string_view rest = symbol.substr(kept.size());
            // A symbol is a Number when its kept prefix reads as one and every byte past the cap
            // is a digit.
            bool number = ReadsAsNumber(kept) &&
                          std::all_of(rest.begin(), rest.end(), [](char d) { return d >= '0' && d <= '9'; });
            tokens.push_back({number ? TLispTokenKind::Number : TLispTokenKind::Symbol, line, line, kept,
                              symbol.size(), false});
            i = j;
        }
    }
    return tokens;
}

std::string Describe(const TRefToken& token) {
    // Indexed by the kind's integer value, so these names must keep TLispTokenKind's order.
    static const char* const kKinds[] = {"Open", "Close", "Quote", "String", "Symbol", "Number"};
    // Cut to 40 bytes, with every byte outside printable ASCII shown as '.'.
    std::string text = token.Text.substr(0, 40);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
    return std::string(kKinds[static_cast<int>(token.Kind)]) + " line " + std::to_string(token.Line) + "-" +
           std::to_string(token.EndLine) + " length " + std::to_string(token.Length) +
           (token.Unterminated ? " unterminated" : "") + " '" + text + "'";
}

namespace {

// Whether the text, a-z case ignored, holds one of the family texts: the
// plain definition of what the reading pass looks for.
bool HoldsFamilyText(std::string_view text) {
    // Only A-Z is folded, so the needles must be lower case to ever match.
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    const std::vector<std::string>& needles = FamilyNeedles();
    return std::any_of(needles.begin(), needles.end(),
                       [&](const std::string& needle) { return folded.find(needle) != std::string::npos; });
}

}  // namespace

std::string CheckLispTokens(std::string_view bytes, std::uint32_t pieceSeed) {
    const std::vector<TRefToken> expected = ReferenceTokens(bytes);
    // Each pass gets a fresh input with the same seed, so all three see the same piece sizes.
    TPiecewiseInput input(bytes, pieceSeed);
    TLispTokenizer tokenizer(input);
    TLispToken token;
    std::size_t index = 0;
    while (tokenizer.Next(token)) {
        // The cap is checked before the comparison, so an overlong text is named as such.
        if (token.Text.size() > kMaxTokenText) return "token text longer than the cap";
        TRefToken got{token.Kind,   token.Line,        token.EndLine, std::string(token.Text),
                      token.Length, token.Unterminated};
        if (index >= expected.size()) return "extra token " + Describe(got);
        if (!(got == expected[index]))
            return "token " + std::to_string(index) + ": got " + Describe(got) + ", expected " +
                   Describe(expected[index]);
        ++index;
    }
    // Fewer tokens than the reference: index is below the size here, so expected[index] exists.
    if (index != expected.size()) return "missing token " + Describe(expected[index]);
    // Once Next has returned false, it must keep doing so.
    if (tokenizer.Next(token)) return "a token after the end";

    // The family matcher on the same bytes: its lines must lie in the text.
    TPiecewiseInput again(bytes, pieceSeed);
    TFamilyMatch match = MatchFamily(again);
    // The same Ctrl-Z cut as the reference; lastLine is the LF count plus one, so "a\nb" has 2
    // lines and an empty text 1.
    std::string_view text = bytes.substr(0, bytes.find('\x1a'));
    const std::int64_t lastLine = 1 + static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
    if (match.Found) {
        if (match.StartLine < 1 || match.StartLine > lastLine) return "start line outside the text";
        if (match.KeptNonBlankLines < 0 || match.KeptNonBlankLines > match.StartLine - 1)
            return "more kept lines than lines before the start";
        if (match.Rule.empty()) return "a match without a rule name";
    } else if (match.StartLine != 0 || match.KeptNonBlankLines != 0 || !match.Rule.empty()) {
        return "no match, but a start line or rule";
    }
    // The family texts are needed for any match; the reading pass looks for
    // them on its way, up to a Ctrl-Z, and may stop early only at the virus
    // code the markers confirm.
    const bool holdsFamilyText = HoldsFamilyText(text);
    // Without a family text there may be neither a match nor loader lines.
    if (!holdsFamilyText && (match.Found || !match.LoaderLines.empty()))
        return "a match in a text without any of the family texts";
    TPiecewiseInput reading(bytes, pieceSeed);
    const TLispScanState state = ReadLispSource(reading, true);
    if (state.FamilyText && !holdsFamilyText) return "the reading pass found a family text that is not there";
    // A missed text is allowed only when the pass found the file infected and stopped early.
    if (!state.FamilyText && holdsFamilyText && !state.Infected)
        return "the reading pass missed a family text";
    // Loader lines must rise strictly, lie in 1..lastLine and, with a match, come before its start
    // line.
    for (std::size_t k = 0; k < match.LoaderLines.size(); ++k) {
        std::int64_t line = match.LoaderLines[k];
        if (line < 1 || line > lastLine) return "loader line outside the text";
        if (k > 0 && line <= match.LoaderLines[k - 1]) return "loader lines out of order";
        if (match.Found && line >= match.StartLine) return "loader line inside the virus code";
    }
    return "";
}

}  // namespace vantrel::fuzz
