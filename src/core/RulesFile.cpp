// The rules texts an administrator adds.
#include "RulesFile.h"

#include <algorithm>
#include <array>

namespace vantrel {

namespace {

constexpr std::string_view kLoaderName = "loader-name";
constexpr std::string_view kCompiledFile = "compiled-file";
constexpr std::string_view kCompiledFromHeader = "compiled-from-header";
// One more than the longest rule has fields; a fifth field is reported as soon as it is met.
constexpr std::size_t kMaxFields = 4;
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kHeaderBytes = 9;  // "FAS4-FILE"

struct TField {
    std::string_view Text;
    // Counted from the start of the line after any CR is stripped, so a tab counts as one column.
    std::int64_t Column = 0;  // 1-based, in bytes
};

// A field as messages quote it: at most 40 bytes, bytes outside printable ASCII as '?'.
std::string Quoted(std::string_view text) {
    // At most the first 40 bytes are shown. For example, a 50-byte field shows 40 bytes and then
    // "...".
    std::string shown(text.substr(0, 40));
    for (char& c : shown)
        if (c < ' ' || c > '~') c = '?';
    return "'" + shown + (text.size() > 40 ? "...'" : "'");
}

// Folds ASCII letters only; bytes of other scripts pass unchanged.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool IsNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Reads one line into the added rules. Every error throws ERulesText with this line's number and a
// 1-based byte column, so the first bad line ends the whole read.
class TLineReader {
public:
    TLineReader(std::int64_t line, TAddedRules& rules) : Line_(line), Rules_(rules) {}

    [[noreturn]] void Fail(std::int64_t column, const std::string& message) const {
        throw ERulesText(Line_, column, message);
    }

    void Read(std::string_view text) {
        // The column reported is the first byte past the limit.
        if (text.size() > kMaxRulesLineBytes)
            Fail(static_cast<std::int64_t>(kMaxRulesLineBytes) + 1,
                 "line longer than " + std::to_string(kMaxRulesLineBytes) + " bytes");
        std::vector<TField> fields;
        std::size_t at = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++at;
                continue;
            }
            // A '#' starts a comment only where a field would start; a '#' inside a field is kept
            // as part of it.
            if (c == '#') break;  // a comment, to the end of the line
            std::size_t end = at;
            while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\r') {
                // Bytes 0x80 and above pass, since the test is on the unsigned value; tab and CR
                // never reach it because they end the field.
                if (static_cast<unsigned char>(text[end]) < ' ')
                    Fail(static_cast<std::int64_t>(end) + 1, "control character in a rule");
                ++end;
            }
            const TField field{text.substr(at, end - at), static_cast<std::int64_t>(at) + 1};
            if (fields.size() == kMaxFields)
                Fail(field.Column, "unexpected " + Quoted(field.Text) + " after the rule");
            fields.push_back(field);
            at = end;
        }
        // One past the last byte: where a missing field is reported.
        EndColumn_ = static_cast<std::int64_t>(text.size()) + 1;
        // A blank line or a line holding only a comment adds nothing.
        if (fields.empty()) return;
        const TField& kind = fields[0];
        if (kind.Text == kLoaderName) {
            Expect(fields, 2, "loader-name NAME");
            AddLoaderName(fields[1]);
        } else if (kind.Text == kCompiledFile || kind.Text == kCompiledFromHeader) {
            Expect(fields, 4, std::string(kind.Text) + " NAME SIZE SHA256");
            AddCompiledFile(fields, kind.Text == kCompiledFromHeader);
        } else {
            Fail(kind.Column, "unknown kind of rule " + Quoted(kind.Text) +
                                  " (loader-name, compiled-file or compiled-from-header)");
        }
    }

private:
    void Expect(const std::vector<TField>& fields, std::size_t count, const std::string& form) const {
        // Too few fields point past the end of the line; too many point at the first extra field.
        if (fields.size() < count) Fail(EndColumn_, "missing field: the rule is '" + form + "'");
        if (fields.size() > count)
            Fail(fields[count].Column, "unexpected " + Quoted(fields[count].Text) + " after the rule");
    }

    void AddLoaderName(const TField& field) {
        std::string name;
        for (std::size_t i = 0; i < field.Text.size(); ++i) {
            const char c = field.Text[i];
            if (!IsNameByte(c) && c != '$' && c != '~' && c != '+')
                Fail(field.Column + static_cast<std::int64_t>(i),
                     "a loader name holds letters, digits and . _ - $ ~ + only (no quotes, folders or "
                     "blanks)");
            name += Lower(c);
        }
        // The name is lower-cased first, so "ACAD.LSP" becomes "acad". A name that is only ".lsp"
        // is kept as it is, since it is not longer than 4 bytes.
        if (name.size() > 4 && name.ends_with(".lsp")) name.resize(name.size() - 4);
        // The length is checked after ".lsp" is removed, so the limits apply to the name without
        // it.
        if (name.size() < 2 || name.size() > kMaxNameBytes)
            Fail(field.Column, "a loader name has from 2 to " + std::to_string(kMaxNameBytes) +
                                   " bytes, \".lsp\" left out");
        const auto builtIn = LoaderNames();
        // A built-in name or a name already added is skipped silently and does not count toward
        // the limit.
        if (std::find(builtIn.begin(), builtIn.end(), name) != builtIn.end()) return;
        auto& names = Rules_.LoaderNames;
        if (std::find(names.begin(), names.end(), name) != names.end()) return;
        if (names.size() == kMaxAddedRules)
            Fail(field.Column, "more than " + std::to_string(kMaxAddedRules) + " loader names");
        names.push_back(std::move(name));
    }

    void AddCompiledFile(const std::vector<TField>& fields, bool fromHeader) {
        const TField& name = fields[1];
        const TField& size = fields[2];
        const TField& sha256 = fields[3];
        // Unlike a loader name, this name keeps its case and may not repeat a built-in one.
        if (name.Text.size() > kMaxNameBytes)
            Fail(name.Column, "a rule's name has at most " + std::to_string(kMaxNameBytes) + " bytes");
        for (std::size_t i = 0; i < name.Text.size(); ++i)
            if (!IsNameByte(name.Text[i]))
                Fail(name.Column + static_cast<std::int64_t>(i),
                     "a rule's name holds letters, digits and . _ - only");
        for (const TKnownCompiledFile& known : KnownCompiledFiles())
            if (known.Name == name.Text)
                Fail(name.Column, Quoted(name.Text) + " is the name of a built-in rule");

        // A header rule needs at least kHeaderBytes bytes. For example, "compiled-from-header x 5
        // ..." fails because 5 < 9.
        const std::uint64_t least = fromHeader ? kHeaderBytes : 1;
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < size.Text.size(); ++i) {
            const char c = size.Text[i];
            if (c < '0' || c > '9')
                Fail(size.Column + static_cast<std::int64_t>(i),
                     "a size is a number of bytes, in decimal digits");
            bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
            // Stops once the value passes the limit, so it cannot overflow. The digits after that
            // point are not checked, and the range message below is the one given.
            if (bytes > kMaxAddedCompiledSize) break;
        }
        if (bytes < least || bytes > kMaxAddedCompiledSize)
            Fail(size.Column, "a size from " + std::to_string(least) + " to " +
                                  std::to_string(kMaxAddedCompiledSize) + " bytes");

        if (sha256.Text.size() != 64) Fail(sha256.Column, "a SHA-256 has 64 hexadecimal digits");
        std::string digest;
        for (std::size_t i = 0; i < sha256.Text.size(); ++i) {
            // Upper-case hex digits are folded, so the stored digest is always lower case.
            const char c = Lower(sha256.Text[i]);
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                Fail(sha256.Column + static_cast<std::int64_t>(i), "a SHA-256 has 64 hexadecimal digits");
            digest += c;
        }

        // Checked only after all fields are valid, so a bad line never takes up a place.
        if (Rules_.CompiledFiles.size() == kMaxAddedRules)
            Fail(fields[0].Column, "more than " + std::to_string(kMaxAddedRules) + " compiled files");
        // The name and digest are stored in Rules_.Texts, and the entry is built from those stored
        // copies.
        const std::string& keptName = Rules_.Texts.emplace_back(name.Text);
        const std::string& keptDigest = Rules_.Texts.emplace_back(std::move(digest));
        // Only one pair is filled: compiled-file sets Size and Sha256, compiled-from-header sets
        // HeaderSize and HeaderSha256; the other pair stays zero and empty.
        TKnownCompiledFile known{keptName, 0, {}, 0, {}};
        (fromHeader ? known.HeaderSize : known.Size) = bytes;
        (fromHeader ? known.HeaderSha256 : known.Sha256) = keptDigest;
        Rules_.CompiledFiles.push_back(known);
    }

    std::int64_t Line_;
    std::int64_t EndColumn_ = 1;
    TAddedRules& Rules_;
};

}  // namespace

// Lines end at '\n', and a CR before it is dropped. When a line fails, the rules added from
// earlier lines stay in `rules`.
void ReadRulesText(std::string_view text, TAddedRules& rules) {
    if (text.size() > kMaxRulesTextBytes)
        throw ERulesText(1, 1, "larger than " + std::to_string(kMaxRulesTextBytes) + " bytes");
    std::int64_t line = 1;
    std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a UTF-8 byte order mark
    for (; at < text.size(); ++line) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view lineText = text.substr(at, end - at);
        if (lineText.ends_with('\r')) lineText.remove_suffix(1);  // a CR LF line end
        TLineReader(line, rules).Read(lineText);
        // A text ending in '\n' gives no empty last line. For example, "a\n" stops with at == 2 ==
        // size.
        at = end + 1;
    }
}

}  // namespace vantrel
