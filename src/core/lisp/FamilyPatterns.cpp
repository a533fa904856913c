// The compiler of the family rules' patterns.
#include "lisp/FamilyPatterns.h"

#include "base/ByteIO.h"
#include "base/Text.h"

#include <algorithm>
#include <stdexcept>

namespace vantrel {

namespace family {

// Gives each distinct literal one id, its index in Literals plus 3, since ids 0 to 2 are the
// punctuation tokens. Kind and case-folded text identify it: the symbols LOAD and load share an
// id, while the string "load" gets its own.
TId TPatterns::Literal(TLispTokenKind kind, std::string_view text) {
    if (text.size() > kMaxLiteral) throw std::logic_error(N_("a literal longer than 64 bytes"));
    for (std::size_t i = 0; i < Literals.size(); ++i)
        if (Literals[i].Kind == kind && EqualFolded(Literals[i].Text, text)) return static_cast<TId>(i + 3);
    // Checked before adding, so the new id (the old size plus 3) stays below kIdOther and never
    // equals the id IdOf gives an unknown token.
    if (Literals.size() + 3 >= kIdOther) throw std::logic_error(N_("too many literals"));
    Literals.push_back({kind, std::string(text)});
    TId id = static_cast<TId>(Literals.size() + 2);
    // The bucket list lets IdOf compare a token with a few literals of the same hash instead of
    // all of them.
    Buckets_[Bucket(kind, text)].push_back(id);
    return id;
}

// Reads the piece with the Lisp tokenizer and turns each token into one item: a named wildcard, a
// ?name variable, or an Ids item holding the token's id; "a | b" adds b's id to a's item, so
// either matches at that place.
std::vector<TItem> TPatterns::Compile(std::string_view text) {
    std::vector<TItem> items;
    std::vector<std::string> vars;
    TMemoryInput input(text);
    TLispTokenizer tokens(input);
    TLispToken token;
    bool alternative = false;  // the last token was "|"
    while (tokens.Next(token)) {
        if (token.Kind == TLispTokenKind::Symbol && token.Text == "|") {
            // A | needs an Ids item before it to extend; a wildcard, a variable or the start of
            // the piece has none.
            if (items.empty() || items.back().Kind != TItem::Ids) throw std::logic_error(N_("a stray |"));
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
            // Variables are numbered by first appearance within this piece (vars starts empty per
            // piece), so a repeated ?x gets the same slot.
            item.Kind = TItem::Var;
            auto known = std::find(vars.begin(), vars.end(), token.Text);
            if (known == vars.end()) {
                if (vars.size() == kMaxVars) throw std::logic_error(N_("too many variables"));
                known = vars.insert(vars.end(), std::string(token.Text));
            }
            item.Slot = static_cast<std::uint8_t>(known - vars.begin());
        } else {
            TId id = token.Kind == TLispTokenKind::Open    ? kIdOpen
                     : token.Kind == TLispTokenKind::Close ? kIdClose
                     : token.Kind == TLispTokenKind::Quote ? kIdQuote
                                                           : Literal(token.Kind, token.Text);
            // The id joins the previous item instead of starting one; "a | b | c | d" fills all
            // kMaxAlternatives places and a fifth throws.
            if (alternative) {
                TItem& last = items.back();
                if (last.IdCount == kMaxAlternatives) throw std::logic_error(N_("too many alternatives"));
                last.Alternatives[last.IdCount++] = id;
                alternative = false;
                continue;
            }
            item.Alternatives[0] = id;
            item.IdCount = 1;
        }
        // Reached only for a wildcard or variable, which cannot be an alternative.
        if (alternative) throw std::logic_error(N_("| before a wildcard"));
        items.push_back(item);
    }
    // A lone <start-up-file> is the only piece allowed not to begin with a token, and it may not
    // appear inside any other piece.
    const bool startupFile = items.size() == 1 && items[0].Kind == TItem::StartupFile;
    if (!startupFile && (items.empty() || items.front().Kind != TItem::Ids))
        throw std::logic_error(N_("a piece must begin with a token"));
    if (!startupFile && std::any_of(items.begin(), items.end(),
                                    [](const TItem& item) { return item.Kind == TItem::StartupFile; }))
        throw std::logic_error(N_("<start-up-file> stands alone"));
    return items;
}

namespace {

// The first literal of a piece; before it only ( and ' may stand, at most kHistory of them.
std::size_t TriggerOf(const std::vector<TItem>& items) {
    // Scans at most kHistory + 1 items, so the trigger sits at index 0 to 3 and the ( and ' before
    // it fit in the tokens the matcher keeps. "( ' foo" gives 2; a wildcard before the first
    // literal ends the scan and throws.
    for (std::size_t i = 0; i < items.size() && i <= kHistory; ++i) {
        const TItem& item = items[i];
        if (item.Kind != TItem::Ids) break;
        // An item counts as punctuation only when every alternative is ( or '; a single literal
        // among them makes it the trigger.
        bool punctuation = std::all_of(item.Alternatives.begin(), item.Alternatives.begin() + item.IdCount,
                                       [](TId id) { return id == kIdOpen || id == kIdQuote; });
        if (!punctuation) {
            if (i < kHistory + 1) return i;
            break;
        }
    }
    throw std::logic_error(N_("a piece needs a literal after at most a few ( and '"));
}

}  // namespace

// Order matters: rules first, then lead-ins and fixed names, which may add literals, then needles;
// StartingWith is sized last so that every id given out has an entry.
TPatterns::TPatterns(std::span<const TFamilyRule> rules) {
    CompileRules(rules);
    for (std::string_view text : FamilyLeadIns()) LeadIns.push_back(Compile(text));
    if (LeadIns.size() > 32) throw std::logic_error("family rules: too many lead-ins");
    Load = Literal(TLispTokenKind::Symbol, "load");
    Princ = Literal(TLispTokenKind::Symbol, "princ");
    Chr = Literal(TLispTokenKind::Symbol, "chr");
    for (std::string_view name : LoaderNames()) {
        // Each loader name is known as a string both bare and with ".lsp" appended.
        LoaderIds.push_back(Literal(TLispTokenKind::String, name));
        LoaderIds.push_back(Literal(TLispTokenKind::String, std::string(name) + ".lsp"));
    }
    ChooseNeedles();
    StartingWith.resize(Literals.size() + 3);
    for (std::size_t p = 0; p < Pieces.size(); ++p) {
        const TItem& trigger = Pieces[p].Items[Pieces[p].Trigger];
        // A <start-up-file> piece has no literal trigger; it is reached through StartupFilePieces
        // instead.
        if (trigger.Kind != TItem::Ids) continue;
        for (std::uint8_t i = 0; i < trigger.IdCount; ++i) StartingWith[trigger.Alternatives[i]].push_back(p);
    }
}

// Each rule's pieces, in order; a fault names the rule and the piece.
void TPatterns::CompileRules(std::span<const TFamilyRule> rules) {
    // An empty text ends a rule's list of pieces. Each piece's index is pushed before compiling,
    // so rule.Pieces.size() - 1 names that piece in any error.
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
        // The first piece must begin with a token, so a rule never consists only of
        // <start-up-file>; a rule with no pieces fails the same way.
        if (rule.Pieces.empty() || Pieces[rule.Pieces.front()].Items[0].Kind == TItem::StartupFile)
            throw EFamilyRule(r, 0, N_("a rule must begin with a token"));
        Rules.push_back(std::move(rule));
    }
}

// For each rule the alternatives of its rarest literal, then the loader names
// no needle already finds, folded to lower case.
void TPatterns::ChooseNeedles() {
    for (std::size_t r = 0; r < Rules.size(); ++r) {
        const TItem* rarest = nullptr;
        std::size_t rarestScore = 0;
        for (std::size_t piece : Rules[r].Pieces)
            for (const TItem& item : Pieces[piece].Items) {
                // Items that are not Ids, or whose first alternative is punctuation, are not
                // candidates.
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
        if (!rarest) throw EFamilyRule(r, 0, N_("no literal but ( ) and '"));
        for (std::uint8_t i = 0; i < rarest->IdCount; ++i) {
            const std::string& needle = Literals[rarest->Alternatives[i] - 3].Text;
            // Each alternative of the chosen item must be at least two bytes long.
            if (needle.size() < 2) throw EFamilyRule(r, 0, N_("its longest literal is too short"));
            Needles.push_back(needle);
        }
    }
    // acadapp finds acadappcad too.
    for (std::string_view name : LoaderNames())
        if (std::none_of(Needles.begin(), Needles.end(),
                         [&](const std::string& n) { return name.find(n) != name.npos; }))
            Needles.emplace_back(name);
    // Folding comes after every needle is chosen, the loader names included.
    for (std::string& needle : Needles) {
        if (needle.size() < 2) throw std::logic_error("family rule: needle too short");
        std::transform(needle.begin(), needle.end(), needle.begin(), Fold);
    }
}

// Punctuation maps to its fixed id. A token longer than any literal can be, or one with no literal
// of its kind and folded text, gets kIdOther.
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

// Compiled on the first call; the language makes this initialisation happen once even with several
// threads, and a throw leaves it to be tried again on the next call.
const TPatterns& BuiltInPatterns() {
    static const TPatterns patterns(FamilyRules());
    return patterns;
}

}  // namespace family

// The set is built through TPatterns' constructor, so an EFamilyRule from compiling reaches the
// caller and no set is returned.
std::shared_ptr<const TFamilyRuleSet> CompileFamilyRules(std::span<const TFamilyRule> rules) {
    return std::make_shared<const TFamilyRuleSet>(rules);
}

const std::vector<std::string>& FamilyNeedles(const TFamilyRuleSet& rules) {
    return rules.Needles;
}

const std::vector<std::string>& FamilyNeedles() {
    return family::BuiltInPatterns().Needles;
}

}  // namespace vantrel
