// The rules texts an administrator adds.
#include "scan/RulesFile.h"

#include "base/Text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

namespace vantrel {

namespace {

constexpr std::string_view kLoaderName = "loader-name";
constexpr std::string_view kCompiledFile = "compiled-file";
constexpr std::string_view kCompiledFromHeader = "compiled-from-header";
constexpr std::string_view kFamilyRule = "family-rule";
constexpr std::string_view kPiece = "piece";
constexpr std::string_view kEnd = "end";
// The most fields a rule line has: compiled-file and compiled-from-header take four, and a fifth
// fails at its own column.
constexpr std::size_t kMaxFields = 4;
constexpr std::size_t kMaxRuleNameBytes = 64;
// A size counted from the header on cannot be smaller than the header itself.
constexpr std::size_t kHeaderBytes = 9;  // "FAS4-FILE"

struct TField {
    std::string_view Text;
    std::int64_t Column = 0;  // 1-based, in bytes
};

// A field as messages quote it: at most 40 bytes, bytes outside printable ASCII as '?'.
std::string Quoted(std::string_view text) {
    // For example, a 50-byte field shows as its first 40 bytes between quotes, followed by "...".
    std::string shown(text.substr(0, 40));
    for (char& c : shown)
        if (c < ' ' || c > '~') c = '?';
    return "'" + shown + (text.size() > 40 ? "...'" : "'");
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool IsNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// A family rule between its family-rule line and its end line.
struct TOpenRule {
    std::int64_t Line = 0;
    std::string Name;
    int MaxForms = 0;
    // Each piece keeps its line and column so that a fault the compiler finds in it can be
    // reported at the piece.
    struct TPiece {
        std::string Text;
        std::int64_t Line, Column;
    };
    std::vector<TPiece> Pieces;
};

// Reads a rules text line by line into Rules_. Open_ holds a family rule between its family-rule
// and end lines, and Line_ and EndColumn_ place the messages Fail throws.
class TReader {
public:
    explicit TReader(TAddedRules& rules) : Rules_(rules) {}

    [[noreturn]] void Fail(std::int64_t column, const std::string& message) const {
        throw ERulesText(Line_, column, message);
    }

    void Read(std::int64_t line, std::string_view text) {
        Line_ = line;
        // The column reported is the first byte past the limit, 1025.
        if (text.size() > kMaxRulesLineBytes)
            Fail(static_cast<std::int64_t>(kMaxRulesLineBytes) + 1,
                 TrFormat("line longer than %s bytes", {std::to_string(kMaxRulesLineBytes)}));
        // A piece's pattern is the rest of its line, as written.
        const std::size_t first = text.find_first_not_of(" \t");
        // A piece line is taken before the line is split into fields, so its pattern keeps inner
        // blanks and '#'. The word 'piece' must end the line or be followed by a space or TAB, so
        // 'pieces' stays an ordinary field.
        if (first != std::string_view::npos && text.substr(first).starts_with(kPiece) &&
            (text.size() == first + kPiece.size() || text[first + kPiece.size()] == ' ' ||
             text[first + kPiece.size()] == '\t'))
            return AddPiece(text, first);
        std::vector<TField> fields;
        std::size_t at = 0;
        // Fields are split at space, TAB and CR. A '#' begins a comment only at the start of a
        // field, and any other byte below 32 fails at its column.
        while (at < text.size()) {
            const char c = text[at];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++at;
                continue;
            }
            if (c == '#') break;  // a comment, to the end of the line
            std::size_t end = at;
            while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\r') {
                if (static_cast<unsigned char>(text[end]) < ' ')
                    Fail(static_cast<std::int64_t>(end) + 1, Tr("control character in a rule"));
                ++end;
            }
            const TField field{text.substr(at, end - at), static_cast<std::int64_t>(at) + 1};
            if (fields.size() == kMaxFields)
                Fail(field.Column, TrFormat("unexpected %s after the rule", {Quoted(field.Text)}));
            fields.push_back(field);
            at = end;
        }
        // This is set after splitting, so a missing field is reported just past the line's last
        // byte.
        EndColumn_ = static_cast<std::int64_t>(text.size()) + 1;
        // Blank and comment-only lines are skipped, inside a family rule too.
        if (fields.empty()) return;
        const TField& kind = fields[0];
        // Piece lines returned above, so inside a rule only 'end' may follow.
        if (Open_ && kind.Text != kEnd)
            Fail(kind.Column, TrFormat("inside a family rule (line %s) only 'piece' and 'end' lines stand",
                                       {std::to_string(Open_->Line)}));
        if (kind.Text == kEnd) {
            Expect(fields, 1, "end");
            EndRule(kind);
        } else if (kind.Text == kFamilyRule) {
            Expect(fields, 3, "family-rule NAME FORMS");
            BeginRule(fields);
        } else if (kind.Text == kLoaderName) {
            Expect(fields, 2, "loader-name NAME");
            AddLoaderName(fields[1]);
        } else if (kind.Text == kCompiledFile || kind.Text == kCompiledFromHeader) {
            Expect(fields, 4, std::string(kind.Text) + " NAME SIZE SHA256");
            AddCompiledFile(fields, kind.Text == kCompiledFromHeader);
        } else {
            Fail(kind.Column, TrFormat("unknown kind of rule %s (loader-name, compiled-file, "
                                       "compiled-from-header or family-rule)",
                                       {Quoted(kind.Text)}));
        }
    }

    // The end of the text.
    void Finish() {
        // The error points at the family-rule line that was never closed.
        if (!Open_) return;
        Line_ = Open_->Line;
        Fail(1, Tr("the family rule has no 'end' line"));
    }

private:
    void Expect(const std::vector<TField>& fields, std::size_t count, const std::string& form) const {
        // Too few fields are reported past the line's end, and too many at the first extra field.
        if (fields.size() < count) Fail(EndColumn_, TrFormat("missing field: the rule is '%s'", {form}));
        if (fields.size() > count)
            Fail(fields[count].Column,
                 TrFormat("unexpected %s after the rule", {Quoted(fields[count].Text)}));
    }

    void CheckName(const TField& name) const {
        if (name.Text.size() > kMaxRuleNameBytes)
            Fail(name.Column,
                 TrFormat("a rule's name has at most %s bytes", {std::to_string(kMaxRuleNameBytes)}));
        // The reported column is that of the first byte not allowed.
        for (std::size_t i = 0; i < name.Text.size(); ++i)
            if (!IsNameByte(name.Text[i]))
                Fail(name.Column + static_cast<std::int64_t>(i),
                     Tr("a rule's name holds letters, digits and . _ - only"));
    }

    void BeginRule(const std::vector<TField>& fields) {
        const TField& name = fields[1];
        const TField& forms = fields[2];
        CheckName(name);
        for (const TFamilyRule& rule : vantrel::FamilyRules())
            if (rule.Name == name.Text)
                Fail(name.Column, TrFormat("%s is the name of a built-in rule", {Quoted(name.Text)}));
        // The limit counts the finished rules of every text read into Rules_.
        if (Rules_.FamilyRules.size() == kMaxAddedFamilyRules)
            Fail(fields[0].Column,
                 TrFormat("more than %s family rules", {std::to_string(kMaxAddedFamilyRules)}));
        TOpenRule rule;
        rule.Line = Line_;
        rule.Name = name.Text;
        if (forms.Text == "any") {
            rule.MaxForms = kAnyDistance;
        } else {
            const std::string bad = TrFormat("FORMS is 'any' or a number of top-level forms from 0 to %s",
                                             {std::to_string(kMaxAddedForms)});
            // At most four digits keep the value below 10000, so it cannot overflow before the
            // range check. Leading zeros are allowed: '0250' gives 250.
            if (forms.Text.size() > 4) Fail(forms.Column, bad);
            for (std::size_t i = 0; i < forms.Text.size(); ++i) {
                if (forms.Text[i] < '0' || forms.Text[i] > '9')
                    Fail(forms.Column + static_cast<std::int64_t>(i), bad);
                rule.MaxForms = rule.MaxForms * 10 + (forms.Text[i] - '0');
            }
            if (rule.MaxForms > kMaxAddedForms) Fail(forms.Column, bad);
        }
        Open_ = std::move(rule);
    }

    void AddPiece(std::string_view text, std::size_t first) {
        if (!Open_)
            Fail(static_cast<std::int64_t>(first) + 1, Tr("a 'piece' line stands inside a family rule only"));
        // Trailing blanks are cut off while blanks inside the pattern stay. A line of 'piece' and
        // blanks alone fails just past its end.
        std::size_t at = text.find_first_not_of(" \t", first + kPiece.size());
        const std::size_t end = text.find_last_not_of(" \t") + 1;
        if (at == std::string_view::npos || at >= end)
            Fail(static_cast<std::int64_t>(text.size()) + 1,
                 Tr("missing field: the rule is 'piece PATTERN'"));
        const std::int64_t column = static_cast<std::int64_t>(at) + 1;
        const std::string_view pattern = text.substr(at, end - at);
        if (pattern.size() > kMaxPieceBytes)
            Fail(column, TrFormat("a piece has at most %s bytes", {std::to_string(kMaxPieceBytes)}));
        // TAB is the one byte outside printable ASCII that a pattern may hold.
        for (std::size_t i = 0; i < pattern.size(); ++i)
            if ((pattern[i] < ' ' || pattern[i] > '~') && pattern[i] != '\t')
                Fail(column + static_cast<std::int64_t>(i), Tr("a piece holds printable ASCII only"));
        // The limit is the size of TFamilyRule's piece array.
        if (Open_->Pieces.size() == std::tuple_size_v<decltype(TFamilyRule::Pieces)>)
            Fail(column, TrFormat("a family rule has at most %s pieces",
                                  {std::to_string(std::tuple_size_v<decltype(TFamilyRule::Pieces)>)}));
        Open_->Pieces.push_back({std::string(pattern), Line_, column});
    }

    void EndRule(const TField& end) {
        if (!Open_) Fail(end.Column, Tr("an 'end' line without its family rule"));
        // The rule is taken out before it is checked, so the reader is outside any rule whatever
        // follows.
        TOpenRule open = std::move(*Open_);
        Open_.reset();
        // One step alone is ordinary code far too often.
        if (open.Pieces.size() < 2) Fail(end.Column, Tr("a family rule needs at least 2 pieces"));
        // The name and pieces are stored in Rules_.Texts, a list whose strings do not move as more
        // are added, and the rule's views point at them. Slots past the last piece are left as {}
        // made them.
        TFamilyRule rule{Rules_.Texts.emplace_back(open.Name), "", {}, open.MaxForms};
        for (std::size_t i = 0; i < open.Pieces.size(); ++i)
            rule.Pieces[i] = Rules_.Texts.emplace_back(open.Pieces[i].Text);
        try {
            // Each rule is compiled alone to check its pieces. The error's piece index is clamped
            // to the last piece, so the message points at a line written in the rule.
            CompileFamilyRules({&rule, 1});
        } catch (const EFamilyRule& error) {
            const TOpenRule::TPiece& piece = open.Pieces[std::min(error.Piece, open.Pieces.size() - 1)];
            Line_ = piece.Line;
            Fail(piece.Column, TrFormat("a piece that cannot be used: %s", {Tr(error.Why.c_str())}));
        }
        // Only a rule that compiled is added.
        Rules_.FamilyRules.push_back(rule);
    }

    void AddLoaderName(const TField& field) {
        std::string name;
        for (std::size_t i = 0; i < field.Text.size(); ++i) {
            const char c = field.Text[i];
            if (!IsNameByte(c) && c != '$' && c != '~' && c != '+')
                Fail(field.Column + static_cast<std::int64_t>(i),
                     Tr("a loader name holds letters, digits and . _ - $ ~ + only (no quotes, folders or "
                        "blanks)"));
            name += Lower(c);
        }
        // The name is lower-cased first, so 'ACAD.LSP' becomes 'acad'. The bare name '.lsp' is
        // kept whole, since stripping it would leave nothing.
        if (name.size() > 4 && name.ends_with(".lsp")) name.resize(name.size() - 4);
        if (name.size() < 2 || name.size() > kMaxRuleNameBytes)
            Fail(field.Column, TrFormat("a loader name has from 2 to %s bytes, \".lsp\" left out",
                                        {std::to_string(kMaxRuleNameBytes)}));
        // A name already built in or already added is dropped without an error, so the limit
        // counts distinct names.
        const auto builtIn = LoaderNames();
        if (std::find(builtIn.begin(), builtIn.end(), name) != builtIn.end()) return;
        auto& names = Rules_.LoaderNames;
        if (std::find(names.begin(), names.end(), name) != names.end()) return;
        if (names.size() == kMaxAddedRules)
            Fail(field.Column, TrFormat("more than %s loader names", {std::to_string(kMaxAddedRules)}));
        names.push_back(std::move(name));
    }

    void AddCompiledFile(const std::vector<TField>& fields, bool fromHeader) {
        const TField& name = fields[1];
        const TField& size = fields[2];
        const TField& sha256 = fields[3];
        CheckName(name);
        for (const TKnownCompiledFile& known : KnownCompiledFiles())
            if (known.Name == name.Text)
                Fail(name.Column, TrFormat("%s is the name of a built-in rule", {Quoted(name.Text)}));

        // A from-header size counts at least the 9 header bytes, and a whole file needs at least
        // one byte.
        const std::uint64_t least = fromHeader ? kHeaderBytes : 1;
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < size.Text.size(); ++i) {
            const char c = size.Text[i];
            if (c < '0' || c > '9')
                Fail(size.Column + static_cast<std::int64_t>(i),
                     Tr("a size is a number of bytes, in decimal digits"));
            bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
            // Stopping once past the limit keeps the value below ten times the limit, far from
            // overflow. The range check below then fails, whatever digits remain.
            if (bytes > kMaxAddedCompiledSize) break;
        }
        if (bytes < least || bytes > kMaxAddedCompiledSize)
            Fail(size.Column, TrFormat("a size from %s to %s bytes",
                                       {std::to_string(least), std::to_string(kMaxAddedCompiledSize)}));

        if (sha256.Text.size() != 64) Fail(sha256.Column, Tr("a SHA-256 has 64 hexadecimal digits"));
        std::string digest;
        for (std::size_t i = 0; i < sha256.Text.size(); ++i) {
            // Upper-case digits are accepted and stored lower case, as TKnownCompiledFile expects.
            const char c = Lower(sha256.Text[i]);
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                Fail(sha256.Column + static_cast<std::int64_t>(i), Tr("a SHA-256 has 64 hexadecimal digits"));
            digest += c;
        }

        if (Rules_.CompiledFiles.size() == kMaxAddedRules)
            Fail(fields[0].Column, TrFormat("more than %s compiled files", {std::to_string(kMaxAddedRules)}));
        // These are kept in Rules_.Texts so that the views in the entry stay valid.
        const std::string& keptName = Rules_.Texts.emplace_back(name.Text);
        const std::string& keptDigest = Rules_.Texts.emplace_back(std::move(digest));
        // Only the pair of this rule's kind is set. The other keeps size 0 and an empty SHA-256,
        // which marks it missing.
        TKnownCompiledFile known{keptName, 0, {}, 0, {}};
        (fromHeader ? known.HeaderSize : known.Size) = bytes;
        (fromHeader ? known.HeaderSha256 : known.Sha256) = keptDigest;
        Rules_.CompiledFiles.push_back(known);
    }

    std::int64_t Line_ = 0;
    std::int64_t EndColumn_ = 1;
    TAddedRules& Rules_;
    std::optional<TOpenRule> Open_;
};

}  // namespace

void ReadRulesText(std::string_view text, TAddedRules& rules) {
    if (text.size() > kMaxRulesTextBytes)
        throw ERulesText(1, 1, TrFormat("larger than %s bytes", {std::to_string(kMaxRulesTextBytes)}));
    std::int64_t line = 1;
    // Columns of the first line count from after the mark.
    std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a UTF-8 byte order mark
    TReader reader(rules);
    // A last line without LF is still read, and a final LF starts no empty extra line. An empty
    // text reads no line.
    for (; at < text.size(); ++line) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view lineText = text.substr(at, end - at);
        // The line length limit applies after this CR is removed.
        if (lineText.ends_with('\r')) lineText.remove_suffix(1);  // a CR LF line end
        reader.Read(line, lineText);
        at = end + 1;
    }
    // A family rule still open at the end fails here.
    reader.Finish();
}

}  // namespace vantrel
