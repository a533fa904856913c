// The family rules and their matcher.
#include "lisp/FamilyRules.h"

#include "lisp/LispTokens.h"
#include "base/Sha256.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vantrel {

namespace {

// The rules, written from what the variants do. Each piece is a step of the
// infection that all variants of a kind need, whatever their layout and names.
//
// Steps several rules share. The support folder is found through base.dcl,
// which is always in it, and the file name stripped off.
constexpr std::string_view kFindBaseDcl = "( findfile \"base.dcl\" )";
constexpr std::string_view kStripFileName = "( substr ?path 1 ( - ( strlen ?path ) 8 ) )";
// A line-by-line copy of one file into another.
constexpr std::string_view kCopyLoop = "( while ( setq ?line ( read-line ?in ) ) ( write-line ?line ?out ) )";
// Writing a (load "NAME") line built with (chr 34) into a file opened for appending.
constexpr std::string_view kOpenToAppend = "( open ? \"a\" )";
constexpr std::string_view kWriteLoadLine =
    "( write-line ( strcat \"(load\" | \"(load \" ( chr 34 ) <loader-name> ( chr 34 ) \")\" ) ? )";

constexpr std::array<TFamilyRule, 6> kRules = {{
    {"startup-base-dcl-copy",
     "s::startup finds the support folder through base.dcl, takes the drawing's name and copies "
     "a LISP file line by line into the support or the drawing folder",
     {"( defun | defun-q s::startup", kFindBaseDcl, kStripFileName, "( getvar \"dwgname\" )", kCopyLoop},
     4},
    {"startup-load-line-writer",
     "s::startup opens a file for appending and writes a (load \"...\") line built with (chr 34) into it",
     {"( defun | defun-q s::startup", kOpenToAppend, kWriteLoadLine},
     0},
    {"drive-a-acad-copy",
     "a two-file copy routine that only runs for drive A:, a line-by-line copy, \"a:\\\\acad.lsp\" "
     "as a target, and a routine that erases the whole drawing",
     {"( defun ? ( ? ? / ? ? ? ) ( if ( = ? \"A\" )", kCopyLoop, "( command \"erase\" \"all\" \"\" )",
      "\"a:\\\\acad.lsp\""},
     12},
    {"startup-mnl-doc-appender",
     "s::startup appends the code to <menu>doc.lsp and <menu>.mnl unless their last line already "
     "carries the infection mark, which it looks for with wcmatch",
     {"( defun | defun-q s::startup", "( strcat ? \"doc.lsp\" )", "( strcat ? \".mnl\" )",
      "( wcmatch ( while ( setq ?line ( read-line ? ) ) ( setq ?last ?line ) ) ? )"},
     6},
    {"base-dcl-startup-file-copy",
     "finds the support folder through base.dcl, reads the drawing's name or folder and copies a LISP "
     "file line by line to a start-up file's name, in this order anywhere in the file, hook or not",
     {kFindBaseDcl, kStripFileName, "( getvar \"dwgname\" | \"dwgprefix\" )", "<start-up-file>", kCopyLoop},
     kAnyDistance},
    {"base-dcl-load-line-writer",
     "finds the support folder through base.dcl, then opens a file for appending and writes a "
     "(load \"...\") line built with (chr 34) into it, anywhere after, hook or not",
     {kFindBaseDcl, kStripFileName, kOpenToAppend, kWriteLoadLine},
     kAnyDistance},
}};

constexpr std::array<std::string_view, 3> kLeadIns = {
    "( setq ?old ( getvar \"cmdecho\" ) )",
    "( setvar \"cmdecho\" 0 )",
    // A start-up hook's local variables, left when its defun line is lost.
    "( / <symbols> )",
};

constexpr std::array<std::string_view, 3> kLoaderNames = {"acadiso", "acadapp", "acadappcad"};

// The known compiled virus files.
constexpr std::array<TKnownCompiledFile, 2> kKnownCompiled = {{
    {"fas4-2509", 2509, "250816b4ff6673238b3e6a7565f6e3c315851cc77e2f057cfc50a3b0693e6b30", 2506,
     "2eeb902fc0ce3830c7e050e6f965f5dfd15c6c402c1c8a13390508d91121e98e"},
    {"fas4-3055", 3055, "e53d4184265b1cb4953a747ebb7fbfd1ef5ccf2f37f7288cb206e58e18b764d5", 3052,
     "2bb224e42a797e966f021b021eec71788845b2c28e962dc41e7b347cd9383270"},
}};

constexpr std::string_view kCompiledHeader = "FAS4-FILE";

char Fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool EqualFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Compiled patterns.

// Token ids: the three punctuation tokens, then one id per literal.
using TId = std::uint16_t;
constexpr TId kIdOpen = 0, kIdClose = 1, kIdQuote = 2, kIdOther = 0xFFFF;
constexpr std::size_t kMaxLiteral = 64;  // longer literals are not allowed
constexpr std::size_t kMaxVars = 4;      // bound symbols per piece
constexpr std::size_t kMaxAlternatives = 4;
constexpr std::size_t kHistory = 3;  // tokens kept before the one in hand

struct TLiteral {
    TLispTokenKind Kind;
    std::string Text;
};

struct TItem {
    // Ids: one of the tokens in Alternatives; Any: any token; Var: a symbol
    // bound at its first place; LoaderName: any string, kept; Symbols: any
    // number of symbols; StartupFile: a text naming a start-up file.
    enum : std::uint8_t { Ids, Any, Var, LoaderName, Symbols, StartupFile } Kind = Ids;
    std::uint8_t Slot = 0;  // for Var: the variable's number
    std::uint8_t IdCount = 0;
    std::array<TId, kMaxAlternatives> Alternatives{};
    bool Has(TId id) const {
        for (std::uint8_t i = 0; i < IdCount; ++i)
            if (Alternatives[i] == id) return true;
        return false;
    }
};

struct TPiece {
    std::vector<TItem> Items;
    // The first item that is a literal: a partial match starts when a token
    // has it, and the items before it (parentheses and quotes only) are
    // checked against the tokens just before.
    std::size_t Trigger = 0;
    std::size_t Rule = 0;
    std::size_t Index = 0;  // within its rule
};

struct TCompiledRule {
    std::vector<std::size_t> Pieces;  // indices into TPatterns::Pieces, in order
    std::string Name;
    int MaxForms = 0;
};

class TPatterns {
public:
    explicit TPatterns(std::span<const TFamilyRule> rules);
    TId IdOf(const TLispToken& token) const;

    std::vector<TLiteral> Literals;
    std::vector<TPiece> Pieces;
    std::vector<TCompiledRule> Rules;
    std::vector<std::vector<std::size_t>> StartingWith;  // by id: pieces whose first item has it
    std::vector<std::size_t> StartupFilePieces;          // pieces that are "<start-up-file>"
    std::vector<std::vector<TItem>> LeadIns;
    TId Load = kIdOther;
    TId Princ = kIdOther;
    TId Chr = kIdOther;
    std::vector<TId> LoaderIds;  // the loader names as string literals
    // Texts, folded to lower case, of which the file must hold one for any
    // rule to hold or any loader line to be found: for each rule the
    // alternatives of its rarest literal (the longest, strings before
    // symbols), and the loader names.
    std::vector<std::string> Needles;

private:
    TId Literal(TLispTokenKind kind, std::string_view text);
    std::vector<TItem> Compile(std::string_view text);
    static std::size_t Bucket(TLispTokenKind kind, std::string_view text) {
        std::size_t h = text.size() * 31 + static_cast<std::size_t>(kind) * 7;
        if (!text.empty())
            h += static_cast<unsigned char>(Fold(text.front())) * 5 +
                 static_cast<unsigned char>(Fold(text.back()));
        return h & 255;
    }
    std::array<std::vector<TId>, 256> Buckets_;
};

TId TPatterns::Literal(TLispTokenKind kind, std::string_view text) {
    if (text.size() > kMaxLiteral) throw std::logic_error("family rule: a literal longer than 64 bytes");
    for (std::size_t i = 0; i < Literals.size(); ++i)
        if (Literals[i].Kind == kind && EqualFolded(Literals[i].Text, text)) return static_cast<TId>(i + 3);
    if (Literals.size() + 3 >= kIdOther) throw std::logic_error("family rule: too many literals");
    Literals.push_back({kind, std::string(text)});
    TId id = static_cast<TId>(Literals.size() + 2);
    Buckets_[Bucket(kind, text)].push_back(id);
    return id;
}

std::vector<TItem> TPatterns::Compile(std::string_view text) {
    std::vector<TItem> items;
    std::vector<std::string> vars;
    TMemoryInput input(text);
    TLispTokenizer tokens(input);
    TLispToken token;
    bool alternative = false;  // the last token was "|"
    while (tokens.Next(token)) {
        if (token.Kind == TLispTokenKind::Symbol && token.Text == "|") {
            if (items.empty() || items.back().Kind != TItem::Ids)
                throw std::logic_error("family rule: stray |");
            alternative = true;
            continue;
        }
        TItem item;
        if (token.Kind == TLispTokenKind::Symbol && token.Text == "?") {
            item.Kind = TItem::Any;
        } else if (token.Kind == TLispTokenKind::Symbol && token.Text == "<loader-name>") {
            item.Kind = TItem::LoaderName;
        } else if (token.Kind == TLispTokenKind::Symbol && token.Text == "<symbols>") {
            item.Kind = TItem::Symbols;
        } else if (token.Kind == TLispTokenKind::Symbol && token.Text == "<start-up-file>") {
            item.Kind = TItem::StartupFile;
        } else if (token.Kind == TLispTokenKind::Symbol && token.Text.size() > 1 && token.Text[0] == '?') {
            item.Kind = TItem::Var;
            auto known = std::find(vars.begin(), vars.end(), token.Text);
            if (known == vars.end()) {
                if (vars.size() == kMaxVars) throw std::logic_error("family rule: too many variables");
                known = vars.insert(vars.end(), std::string(token.Text));
            }
            item.Slot = static_cast<std::uint8_t>(known - vars.begin());
        } else {
            TId id = token.Kind == TLispTokenKind::Open    ? kIdOpen
                     : token.Kind == TLispTokenKind::Close ? kIdClose
                     : token.Kind == TLispTokenKind::Quote ? kIdQuote
                                                           : Literal(token.Kind, token.Text);
            if (alternative) {
                TItem& last = items.back();
                if (last.IdCount == kMaxAlternatives)
                    throw std::logic_error("family rule: too many alternatives");
                last.Alternatives[last.IdCount++] = id;
                alternative = false;
                continue;
            }
            item.Alternatives[0] = id;
            item.IdCount = 1;
        }
        if (alternative) throw std::logic_error("family rule: | before a wildcard");
        items.push_back(item);
    }
    const bool startupFile = items.size() == 1 && items[0].Kind == TItem::StartupFile;
    if (!startupFile && (items.empty() || items.front().Kind != TItem::Ids))
        throw std::logic_error("family rule: piece must begin with a token");
    if (!startupFile && std::any_of(items.begin(), items.end(),
                                    [](const TItem& item) { return item.Kind == TItem::StartupFile; }))
        throw std::logic_error("family rule: <start-up-file> stands alone");
    return items;
}

// The first literal of a piece; before it only ( and ' may stand, at most kHistory of them.
std::size_t TriggerOf(const std::vector<TItem>& items) {
    for (std::size_t i = 0; i < items.size() && i <= kHistory; ++i) {
        const TItem& item = items[i];
        if (item.Kind != TItem::Ids) break;
        bool punctuation = std::all_of(item.Alternatives.begin(), item.Alternatives.begin() + item.IdCount,
                                       [](TId id) { return id == kIdOpen || id == kIdQuote; });
        if (!punctuation) {
            if (i < kHistory + 1) return i;
            break;
        }
    }
    throw std::logic_error("family rule: a piece needs a literal after at most a few ( and '");
}

TPatterns::TPatterns(std::span<const TFamilyRule> rules) {
    for (std::size_t r = 0; r < rules.size(); ++r) {
        TCompiledRule rule;
        rule.Name = rules[r].Name;
        rule.MaxForms = rules[r].MaxForms;
        for (std::string_view text : rules[r].Pieces) {
            if (text.empty()) break;
            rule.Pieces.push_back(Pieces.size());
            std::vector<TItem> items;
            std::size_t trigger = 0;
            try {
                items = Compile(text);
                if (items[0].Kind != TItem::StartupFile) trigger = TriggerOf(items);
            } catch (const EFamilyRule&) {
                throw;
            } catch (const std::logic_error& error) {
                throw EFamilyRule(r, rule.Pieces.size() - 1, error.what());
            }
            if (items[0].Kind == TItem::StartupFile) StartupFilePieces.push_back(Pieces.size());
            Pieces.push_back({std::move(items), trigger, r, rule.Pieces.size() - 1});
        }
        if (rule.Pieces.empty() || Pieces[rule.Pieces.front()].Items[0].Kind == TItem::StartupFile)
            throw EFamilyRule(r, 0, "family rule: must begin with a token");
        Rules.push_back(std::move(rule));
    }
    for (std::string_view text : kLeadIns) LeadIns.push_back(Compile(text));
    if (LeadIns.size() > 32) throw std::logic_error("family rules: too many lead-ins");
    Load = Literal(TLispTokenKind::Symbol, "load");
    Princ = Literal(TLispTokenKind::Symbol, "princ");
    Chr = Literal(TLispTokenKind::Symbol, "chr");
    for (std::string_view name : kLoaderNames) {
        LoaderIds.push_back(Literal(TLispTokenKind::String, name));
        LoaderIds.push_back(Literal(TLispTokenKind::String, std::string(name) + ".lsp"));
    }
    for (std::size_t r = 0; r < Rules.size(); ++r) {
        const TItem* rarest = nullptr;
        std::size_t rarestScore = 0;
        for (std::size_t piece : Rules[r].Pieces)
            for (const TItem& item : Pieces[piece].Items) {
                if (item.Kind != TItem::Ids || item.Alternatives[0] < 3) continue;
                std::size_t shortest = kMaxLiteral + 1;
                bool strings = true;
                for (std::uint8_t i = 0; i < item.IdCount; ++i) {
                    const TLiteral& literal = Literals[item.Alternatives[i] - 3];
                    strings = strings && literal.Kind == TLispTokenKind::String;
                    shortest = std::min(shortest, literal.Text.size());
                }
                // Calls are common, their strings much less so.
                std::size_t score = shortest + (strings ? 4 : 0);
                if (score > rarestScore) {
                    rarest = &item;
                    rarestScore = score;
                }
            }
        if (!rarest) throw EFamilyRule(r, 0, "family rule: no literal but ( ) and '");
        for (std::uint8_t i = 0; i < rarest->IdCount; ++i) {
            const std::string& needle = Literals[rarest->Alternatives[i] - 3].Text;
            if (needle.size() < 2) throw EFamilyRule(r, 0, "family rule: its longest literal is too short");
            Needles.push_back(needle);
        }
    }
    // acadapp finds acadappcad too.
    for (std::string_view name : kLoaderNames)
        if (std::none_of(Needles.begin(), Needles.end(),
                         [&](const std::string& n) { return name.find(n) != name.npos; }))
            Needles.emplace_back(name);
    for (std::string& needle : Needles) {
        if (needle.size() < 2) throw std::logic_error("family rule: needle too short");
        std::transform(needle.begin(), needle.end(), needle.begin(), Fold);
    }
    StartingWith.resize(Literals.size() + 3);
    for (std::size_t p = 0; p < Pieces.size(); ++p) {
        const TItem& trigger = Pieces[p].Items[Pieces[p].Trigger];
        if (trigger.Kind != TItem::Ids) continue;
        for (std::uint8_t i = 0; i < trigger.IdCount; ++i) StartingWith[trigger.Alternatives[i]].push_back(p);
    }
}

TId TPatterns::IdOf(const TLispToken& token) const {
    switch (token.Kind) {
        case TLispTokenKind::Open: return kIdOpen;
        case TLispTokenKind::Close: return kIdClose;
        case TLispTokenKind::Quote: return kIdQuote;
        default: break;
    }
    if (token.Length > kMaxLiteral) return kIdOther;
    for (TId id : Buckets_[Bucket(token.Kind, token.Text)]) {
        const TLiteral& literal = Literals[id - 3];
        if (literal.Kind == token.Kind && EqualFolded(literal.Text, token.Text)) return id;
    }
    return kIdOther;
}

const TPatterns& Patterns() {
    static const TPatterns patterns(kRules);
    return patterns;
}

// ---------------------------------------------------------------------------
// The matcher.

// Where the virus code would begin if a rule's match began here.
struct TAnchor {
    std::int64_t StartLine = 0;
    std::int64_t Kept = 0;       // code lines before StartLine
    std::int64_t FormIndex = 0;  // the top-level form the first piece begins in
};

struct TBinding {
    std::uint8_t Size = 0;  // 0: not bound yet
    std::array<char, kMaxLiteral> Text;
    std::string_view View() const { return {Text.data(), Size}; }
    void Set(std::string_view text) {
        Size = static_cast<std::uint8_t>(std::min(text.size(), kMaxLiteral));
        std::transform(text.begin(), text.begin() + Size, Text.begin(), Fold);
    }
};

// A piece matched up to some item.
struct TPartial {
    std::size_t Next = 0;  // the item the next token must match
    TAnchor Anchor;
    std::array<TBinding, kMaxVars> Vars;
    TBinding Loader;  // what its "<loader-name>" took
};

// Whether a text, folded to lower case, names a start-up file: acad.lsp or
// acaddoc.lsp, alone or after a folder, or any menu's .mnl.
bool NamesStartupFile(std::string_view text) {
    auto endsWith = [&](std::string_view tail) {
        return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
    };
    if (endsWith(".mnl")) return true;
    for (std::string_view name : {std::string_view("acad.lsp"), std::string_view("acaddoc.lsp")}) {
        if (!endsWith(name)) continue;
        if (text.size() == name.size()) return true;
        const char before = text[text.size() - name.size() - 1];
        if (before == '\\' || before == '/' || before == ':') return true;
    }
    return false;
}

// The character a (chr N) form makes, for N from 1 to 255 written in decimal.
bool CharCode(std::string_view text, char& code) {
    if (text.empty() || text.size() > 3) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 255) return false;
    code = static_cast<char>(value);
    return true;
}

class TMatcher {
public:
    TMatcher(const TPatterns& patterns, std::span<const std::string> moreLoaderNames)
        : P_(patterns),
          MoreLoaderNames_(moreLoaderNames),
          Partials_(P_.Pieces.size()),
          Done_(P_.Pieces.size()),
          LeadInNext_(P_.LeadIns.size()) {
        for (std::size_t p = 0; p < P_.Pieces.size(); ++p) Partials_[p].reserve(P_.Pieces[p].Items.size());
    }

    // Takes the next token; true when a rule holds.
    bool Take(const TLispToken& token);
    // Ends the text.
    void Finish();
    // The name the last load-line writer matched writes, or empty.
    const std::string& Writer() const { return Writer_; }
    TFamilyMatch Result;

private:
    // Padding and lead-in forms right before the form in hand.
    struct TRun {
        bool Active = false;
        std::int64_t StartLine = 0;
        std::int64_t Kept = 0;
    };

    void BeginForm(const TLispToken& token);
    void EndForm();
    void CountLines(const TLispToken& token);
    void AddLoaderLine(std::int64_t line, bool loader);
    bool IsLoaderName(const TLispToken& token, TId id) const;
    bool TakeText(const TLispToken& token, TId id);
    bool Advance(std::size_t piece, const TLispToken& token, TId id);
    bool Step(const TItem& item, TPartial& partial, const TLispToken& token, TId id) const;
    bool Complete(std::size_t piece, const TPartial& partial);

    const TPatterns& P_;
    std::span<const std::string> MoreLoaderNames_;
    std::vector<std::vector<TPartial>> Partials_;  // by piece
    std::vector<std::optional<TAnchor>> Done_;     // by piece: the latest anchor of a match through it
    std::vector<std::pair<std::size_t, TAnchor>> NewlyDone_;  // matches through a piece on this token
    std::size_t ActivePartials_ = 0;
    std::array<TId, kHistory> History_{};  // ids of the last tokens, by count modulo kHistory
    std::size_t HistoryCount_ = 0;
    std::string Writer_;

    // Text built of strings and (chr N) forms side by side, folded to lower
    // case (its last bytes only).
    std::string Text_;
    int ChrStep_ = 0;  // tokens of a ( chr N ) read: 1 after (, 2 after chr, 3 after N
    char ChrByte_ = 0;

    // The top-level form in hand.
    bool InForm_ = false;
    int Depth_ = 0;
    std::int64_t FormIndex_ = 0;
    std::int64_t FormStartLine_ = 0;
    std::int64_t FormLeadLine_ = 0;  // its line, or that of a lone comment line right before it
    std::int64_t FormKeptBefore_ = 0;
    bool FormFirstOnLine_ = false;
    std::int64_t FormTokens_ = 0;
    bool FormAtom_ = false;  // its first token is a symbol, a number or a string
    std::int64_t FormEndLine_ = 0;
    std::uint32_t LeadInOk_ = 0;           // by lead-in: its tokens so far follow it
    std::vector<std::size_t> LeadInNext_;  // by lead-in: the item the next token must match
    bool LoaderOk_ = false;                // its tokens so far follow ( load "NAME" )
    bool PrincOk_ = false;  // its tokens so far follow ( princ ), on the line after a loader line
    std::int64_t CodeLinesBeforeForm_ = 0;
    std::int64_t LastCountedBeforeForm_ = 0;
    TRun Run_;

    std::int64_t CodeLines_ = 0;    // lines holding code
    std::int64_t LastCounted_ = 0;  // the last line counted
    std::int64_t LastTokenEndLine_ = 0;
    std::int64_t PendingLoader_ = 0;  // a loader line whose line must hold nothing after it
    bool PendingIsLoader_ = false;    // it is a (load ...), not the (princ) after one
    std::int64_t LastLoaderLine_ = 0;
};

void TMatcher::CountLines(const TLispToken& token) {
    std::int64_t from = std::max(token.Line, LastCounted_ + 1);
    if (token.EndLine >= from) {
        CodeLines_ += token.EndLine - from + 1;
        LastCounted_ = token.EndLine;
    }
}

void TMatcher::AddLoaderLine(std::int64_t line, bool loader) {
    if (loader) LastLoaderLine_ = line;
    if (Result.LoaderLines.size() < kMaxLoaderLines)
        Result.LoaderLines.push_back(line);
    else
        Result.MoreLoaderLines = true;
}

bool TMatcher::IsLoaderName(const TLispToken& token, TId id) const {
    if (std::find(P_.LoaderIds.begin(), P_.LoaderIds.end(), id) != P_.LoaderIds.end()) return true;
    if (token.Kind != TLispTokenKind::String) return false;
    const std::string_view text = token.Text;
    return std::any_of(MoreLoaderNames_.begin(), MoreLoaderNames_.end(), [&](const std::string& name) {
        return EqualFolded(text, name) ||
               (text.size() == name.size() + 4 && EqualFolded(text.substr(0, name.size()), name) &&
                EqualFolded(text.substr(name.size()), ".lsp"));
    });
}

void TMatcher::BeginForm(const TLispToken& token) {
    InForm_ = true;
    ++FormIndex_;
    FormStartLine_ = token.Line;
    FormFirstOnLine_ = token.Line > LastTokenEndLine_;
    // A lone comment line glued to the form: a blank line or the file's
    // start above the comment, the form on the line right after it.
    const std::int64_t comment = token.Line - 1;
    const bool lineAboveFree = comment == 1
                                   ? LastTokenEndLine_ == 0
                                   : LastTokenEndLine_ < comment - 1 && token.CommentLines[1] != comment - 1;
    const bool glued = FormFirstOnLine_ && comment >= 1 && token.CommentLines[0] == comment && lineAboveFree;
    FormLeadLine_ = glued ? comment : token.Line;
    FormKeptBefore_ = CodeLines_ - (LastCounted_ == token.Line ? 1 : 0);
    CodeLinesBeforeForm_ = CodeLines_;
    LastCountedBeforeForm_ = LastCounted_;
    FormTokens_ = 0;
    FormAtom_ = token.Kind == TLispTokenKind::Symbol || token.Kind == TLispTokenKind::Number ||
                token.Kind == TLispTokenKind::String;
    LeadInOk_ = static_cast<std::uint32_t>((std::uint64_t{1} << P_.LeadIns.size()) - 1);
    std::fill(LeadInNext_.begin(), LeadInNext_.end(), 0);
    LoaderOk_ = FormFirstOnLine_;
    PrincOk_ = FormFirstOnLine_ && LastLoaderLine_ != 0 && token.Line == LastLoaderLine_ + 1;
}

void TMatcher::EndForm() {
    InForm_ = false;
    // A lone atom at the top level does nothing when the file is loaded: it is
    // padding (a line of 0s, a timestamp glued to the virus code's first line).
    const bool padding = FormTokens_ == 1 && FormAtom_;
    const bool loader = LoaderOk_ && FormTokens_ == 4 && FormEndLine_ == FormStartLine_;
    const bool princ = PrincOk_ && FormTokens_ == 3 && FormEndLine_ == FormStartLine_;
    if (padding || loader || princ) {
        // None is the user's code: take back the lines the form counted.
        CodeLines_ = CodeLinesBeforeForm_;
        LastCounted_ = LastCountedBeforeForm_;
    }
    if (loader || princ) {
        PendingLoader_ = FormStartLine_;
        PendingIsLoader_ = loader;
    }
    bool leadIn = padding;
    for (std::size_t i = 0; i < P_.LeadIns.size() && !leadIn; ++i)
        leadIn = (LeadInOk_ >> i & 1) && LeadInNext_[i] == P_.LeadIns[i].size();
    // A run begins on a line of its own; once begun, it may go on along a line.
    if (!leadIn)
        Run_.Active = false;
    else if (!Run_.Active && FormFirstOnLine_)
        Run_ = {true, FormLeadLine_, FormKeptBefore_};
}

// Follows the text a run of strings and (chr N) forms builds; true when it
// names a start-up file with the piece this token ends. (Strings side by
// side are a strcat's arguments, or a file name and an open's mode: the
// text is looked at after each piece.)
bool TMatcher::TakeText(const TLispToken& token, TId id) {
    const bool string = token.Kind == TLispTokenKind::String;
    if (ChrStep_ == 0 && string) {
        for (char c : token.Text) Text_ += Fold(c);
    } else if (ChrStep_ == 0 && token.Kind == TLispTokenKind::Open) {
        ChrStep_ = 1;
        return false;
    } else if (ChrStep_ == 1 && id == P_.Chr) {
        ChrStep_ = 2;
        return false;
    } else if (ChrStep_ == 2 && token.Kind == TLispTokenKind::Number && CharCode(token.Text, ChrByte_)) {
        ChrStep_ = 3;
        return false;
    } else if (ChrStep_ == 3 && token.Kind == TLispTokenKind::Close) {
        Text_ += Fold(ChrByte_);
        ChrStep_ = 0;
    } else {
        // Anything else ends the text; a string or a ( may begin the next one.
        Text_.clear();
        ChrStep_ = 0;
        return (string || token.Kind == TLispTokenKind::Open) && TakeText(token, id);
    }
    if (Text_.size() > 2 * kMaxLiteral) Text_.erase(0, Text_.size() - kMaxLiteral);
    return NamesStartupFile(Text_);
}

bool TMatcher::Step(const TItem& item, TPartial& partial, const TLispToken& token, TId id) const {
    switch (item.Kind) {
        case TItem::Ids: return item.Has(id);
        case TItem::Any: return true;
        case TItem::Var: {
            if (token.Kind != TLispTokenKind::Symbol || token.Length > kMaxLiteral) return false;
            TBinding& var = partial.Vars[item.Slot];
            if (var.Size == 0) {
                var.Set(token.Text);
                return true;
            }
            return EqualFolded(var.View(), token.Text);
        }
        case TItem::LoaderName:
            if (token.Kind != TLispTokenKind::String || token.Length > kMaxLiteral) return false;
            partial.Loader.Set(token.Text);
            return true;
        case TItem::Symbols:
        case TItem::StartupFile: break;
    }
    return false;
}

// A piece matched through its last item; true when that completes its rule.
bool TMatcher::Complete(std::size_t piece, const TPartial& partial) {
    const TPiece& p = P_.Pieces[piece];
    const TCompiledRule& rule = P_.Rules[p.Rule];
    if (partial.Loader.Size > 0) {
        Writer_ = partial.Loader.View();
        if (Writer_.size() > 4 && Writer_.ends_with(".lsp")) Writer_.resize(Writer_.size() - 4);
    }
    if (p.Index + 1 < rule.Pieces.size()) {
        NewlyDone_.emplace_back(piece, partial.Anchor);
        return false;
    }
    // Once a rule held, matches only go on for the load-line writer's name.
    if (Result.Found) return false;
    if (FormIndex_ - partial.Anchor.FormIndex > rule.MaxForms) return false;
    Result.Found = true;
    Result.Rule = rule.Name;
    Result.StartLine = partial.Anchor.StartLine;
    Result.KeptNonBlankLines = partial.Anchor.Kept;
    return true;
}

// Moves the partial matches of one piece on by one token and starts a new one
// where the token begins the piece. True when a rule holds.
bool TMatcher::Advance(std::size_t piece, const TLispToken& token, TId id) {
    const TPiece& p = P_.Pieces[piece];
    auto& partials = Partials_[piece];
    std::size_t kept = 0;
    bool holds = false;
    for (std::size_t i = 0; i < partials.size(); ++i) {
        TPartial& partial = partials[i];
        if (!Step(p.Items[partial.Next], partial, token, id)) continue;
        if (++partial.Next == p.Items.size()) {
            holds = Complete(piece, partial) || holds;
            continue;
        }
        if (kept != i) partials[kept] = partial;
        ++kept;
    }
    ActivePartials_ -= partials.size() - kept;
    partials.resize(kept);
    return holds;
}

bool TMatcher::Take(const TLispToken& token) {
    // Loader lines hold nothing after their form.
    if (PendingLoader_ != 0) {
        if (token.Line > PendingLoader_) AddLoaderLine(PendingLoader_, PendingIsLoader_);
        PendingLoader_ = 0;
    }
    if (!InForm_) BeginForm(token);
    CountLines(token);
    const TId id = P_.IdOf(token);

    // The form's shape: lead-ins and loader lines are followed token by token.
    for (std::size_t i = 0; i < P_.LeadIns.size() && LeadInOk_ != 0; ++i) {
        if (!(LeadInOk_ >> i & 1)) continue;
        const std::vector<TItem>& items = P_.LeadIns[i];
        std::size_t& next = LeadInNext_[i];
        if (next < items.size() && items[next].Kind == TItem::Symbols) {
            if (token.Kind == TLispTokenKind::Symbol) continue;
            ++next;
        }
        TPartial scratch;
        if (next < items.size() && items[next].Kind != TItem::Symbols &&
            Step(items[next], scratch, token, id))
            ++next;
        else
            LeadInOk_ &= ~(std::uint32_t{1} << i);
    }
    if (LoaderOk_) {
        switch (FormTokens_) {
            case 0: LoaderOk_ = id == kIdOpen; break;
            case 1: LoaderOk_ = id == P_.Load; break;
            case 2: LoaderOk_ = IsLoaderName(token, id); break;
            case 3: LoaderOk_ = id == kIdClose; break;
            default: LoaderOk_ = false; break;
        }
    }
    if (PrincOk_) {
        switch (FormTokens_) {
            case 0: PrincOk_ = id == kIdOpen; break;
            case 1: PrincOk_ = id == P_.Princ; break;
            case 2: PrincOk_ = id == kIdClose; break;
            default: PrincOk_ = false; break;
        }
    }
    ++FormTokens_;

    // The pieces. A match through a piece takes effect after the token, so
    // that the next piece never begins on the token that ends the one before.
    bool holds = false;
    if (TakeText(token, id)) {
        for (std::size_t piece : P_.StartupFilePieces) {
            const TPiece& p = P_.Pieces[piece];
            const auto& done = Done_[P_.Rules[p.Rule].Pieces[p.Index - 1]];
            if (!done) continue;
            TPartial partial;
            partial.Anchor = *done;
            holds = Complete(piece, partial) || holds;
        }
    }
    if (ActivePartials_ > 0) {
        for (std::size_t piece = 0; piece < P_.Pieces.size(); ++piece)
            if (!Partials_[piece].empty()) holds = Advance(piece, token, id) || holds;
    }
    if (id != kIdOther) {
        for (std::size_t piece : P_.StartingWith[id]) {
            const TPiece& p = P_.Pieces[piece];
            // The parentheses and quotes before the trigger, on the tokens before it.
            if (p.Trigger > HistoryCount_) continue;
            bool before = true;
            for (std::size_t k = 0; k < p.Trigger && before; ++k)
                before = p.Items[k].Has(History_[(HistoryCount_ - p.Trigger + k) % kHistory]);
            if (!before) continue;
            TPartial partial;
            if (p.Index == 0) {
                partial.Anchor = Run_.Active ? TAnchor{Run_.StartLine, Run_.Kept, FormIndex_}
                                             : TAnchor{FormLeadLine_, FormKeptBefore_, FormIndex_};
            } else {
                const auto& done = Done_[P_.Rules[p.Rule].Pieces[p.Index - 1]];
                if (!done) continue;
                partial.Anchor = *done;
            }
            partial.Next = p.Trigger + 1;
            if (partial.Next == p.Items.size()) {
                holds = Complete(piece, partial) || holds;
                continue;
            }
            Partials_[piece].push_back(partial);
            ++ActivePartials_;
        }
    }
    History_[HistoryCount_++ % kHistory] = id;
    for (const auto& [piece, anchor] : NewlyDone_) Done_[piece] = anchor;
    NewlyDone_.clear();

    // The end of a top-level form.
    switch (token.Kind) {
        case TLispTokenKind::Open: ++Depth_; break;
        case TLispTokenKind::Close:
            if (Depth_ > 0) --Depth_;
            break;
        default: break;
    }
    LastTokenEndLine_ = token.EndLine;
    FormEndLine_ = token.EndLine;
    if (Depth_ == 0 && token.Kind != TLispTokenKind::Quote) EndForm();
    return holds;
}

void TMatcher::Finish() {
    if (PendingLoader_ != 0) AddLoaderLine(PendingLoader_, PendingIsLoader_);
    PendingLoader_ = 0;
}

}  // namespace

std::span<const TFamilyRule> FamilyRules() {
    return kRules;
}

std::span<const std::string_view> FamilyLeadIns() {
    return kLeadIns;
}

std::span<const std::string_view> LoaderNames() {
    return kLoaderNames;
}

namespace {

TFamilyMatch Match(TInputFile& in, std::span<const std::string> moreLoaderNames, const TPatterns& patterns) {
    TLispTokenizer tokens(in);
    auto matcher = std::make_unique<TMatcher>(patterns, moreLoaderNames);
    TLispToken token;
    bool found = false;
    while (tokens.Next(token)) {
        found = matcher->Take(token) || found;
        // Once a rule holds, on only until a load-line writer's name is known.
        if (found && !matcher->Writer().empty()) break;
    }
    TFamilyMatch& result = matcher->Result;
    if (!result.Found) {
        matcher->Finish();
        return std::move(result);
    }
    auto& lines = result.LoaderLines;
    lines.erase(std::lower_bound(lines.begin(), lines.end(), result.StartLine), lines.end());
    result.MoreLoaderLines = false;
    result.WrittenLoader = matcher->Writer();
    return std::move(result);
}

}  // namespace

class TFamilyRuleSet : public TPatterns {
public:
    using TPatterns::TPatterns;
};

std::shared_ptr<const TFamilyRuleSet> CompileFamilyRules(std::span<const TFamilyRule> rules) {
    return std::make_shared<const TFamilyRuleSet>(rules);
}

const std::vector<std::string>& FamilyNeedles(const TFamilyRuleSet& rules) {
    return rules.Needles;
}

TFamilyMatch MatchFamily(TInputFile& in, std::span<const std::string> moreLoaderNames) {
    return Match(in, moreLoaderNames, Patterns());
}

TFamilyMatch MatchFamily(TInputFile& in, std::span<const std::string> moreLoaderNames,
                         const TFamilyRuleSet& rules) {
    return Match(in, moreLoaderNames, rules);
}

const std::vector<std::string>& FamilyNeedles() {
    return Patterns().Needles;
}

std::span<const TKnownCompiledFile> KnownCompiledFiles() {
    return kKnownCompiled;
}

namespace {

bool HasWhole(const TKnownCompiledFile& known) {
    return !known.Sha256.empty();
}

bool HasFromHeader(const TKnownCompiledFile& known) {
    return !known.HeaderSha256.empty();
}

// The first of the built-in known files, then of `more`, for which `test` holds; or nullptr.
template <class TTest>
const TKnownCompiledFile* FindKnown(std::span<const TKnownCompiledFile> more, TTest test) {
    for (std::span<const TKnownCompiledFile> list :
         {std::span<const TKnownCompiledFile>(kKnownCompiled), more})
        for (const TKnownCompiledFile& known : list)
            if (test(known)) return &known;
    return nullptr;
}

}  // namespace

bool IsCompiledCandidateSize(std::uint64_t size, std::span<const TKnownCompiledFile> more) {
    return FindKnown(more, [size](const TKnownCompiledFile& known) {
               return (HasWhole(known) && known.Size == size) ||
                      (HasFromHeader(known) && size >= known.HeaderSize &&
                       size - known.HeaderSize <= kMaxCompiledLeadIn);
           }) != nullptr;
}

const TKnownCompiledFile* MatchKnownCompiledFile(TInputFile& in, std::uint64_t size,
                                                 std::span<const TKnownCompiledFile> more) {
    if (!IsCompiledCandidateSize(size, more)) return nullptr;
    auto wholeSize = [size](const TKnownCompiledFile& known) {
        return HasWhole(known) && known.Size == size;
    };
    const bool anyWholeSize = FindKnown(more, wholeSize) != nullptr;
    TSha256 whole, fromHeader;
    // The first read takes the lead-in and the header, which most often rule the file out.
    std::vector<char> buffer(kMaxCompiledLeadIn + kCompiledHeader.size());
    std::uint64_t total = 0;
    std::optional<std::uint64_t> leadIn;  // the blanks and line breaks before the header, once known
    std::string header;                   // the first bytes from there, up to the header's length
    while (std::size_t count = in.Read(buffer.data(), buffer.size())) {
        whole.Add(buffer.data(), count);
        std::size_t from = 0;
        if (!leadIn) {
            while (from < count && (buffer[from] == ' ' || buffer[from] == '\t' || buffer[from] == '\r' ||
                                    buffer[from] == '\n'))
                ++from;
            if (from < count) leadIn = total + from;
        }
        total += count;
        if (total > size) return nullptr;  // grown since it was listed: not the known file
        if (!leadIn) {
            if (total > kMaxCompiledLeadIn && !anyWholeSize) return nullptr;
            continue;
        }
        fromHeader.Add(buffer.data() + from, count - from);
        if (header.size() < kCompiledHeader.size())
            header.append(buffer.data() + from,
                          std::min(count - from, kCompiledHeader.size() - header.size()));
        // Nothing to read on for when no known file has the size that is left.
        const std::uint64_t rest = size - *leadIn;
        if (!anyWholeSize && !FindKnown(more, [&](const TKnownCompiledFile& known) {
                return HasFromHeader(known) && known.HeaderSize == rest && *leadIn <= kMaxCompiledLeadIn;
            }))
            return nullptr;
    }
    if (total != size) return nullptr;
    const std::string wholeDigest = whole.HexDigest();
    if (const TKnownCompiledFile* known = FindKnown(
            more, [&](const TKnownCompiledFile& k) { return wholeSize(k) && k.Sha256 == wholeDigest; }))
        return known;
    if (!leadIn || header != kCompiledHeader) return nullptr;
    const std::string headerDigest = fromHeader.HexDigest();
    return FindKnown(more, [&](const TKnownCompiledFile& k) {
        return HasFromHeader(k) && *leadIn <= kMaxCompiledLeadIn && k.HeaderSize == size - *leadIn &&
               k.HeaderSha256 == headerDigest;
    });
}

}  // namespace vantrel
