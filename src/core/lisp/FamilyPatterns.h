// The family rules compiled for the matcher: each piece of a rule (see
// FamilyRuleTable.h) becomes a list of items over token ids, one id per
// literal of all the rules, so that the matcher compares numbers, not texts;
// and the texts a file must hold for any rule to hold (the needles).
#pragma once

#include "lisp/FamilyRuleTable.h"
#include "lisp/LispTokens.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

/// A family rule that cannot be compiled: the rule and the piece (0-based) at
/// fault, and why; what() is "family rule: " and why.
class EFamilyRule : public std::logic_error {
public:
    EFamilyRule(std::size_t rule, std::size_t piece, const std::string& why)
        : std::logic_error("family rule: " + why), Rule(rule), Piece(piece), Why(why) {}
    std::size_t Rule, Piece;
    std::string Why;  ///< in English, as the catalogue knows it (Tr gives the user's language)
};

/// Family rules compiled for the matcher, apart from the built-in ones (those
/// a rules file adds, see RulesFile.h).
class TFamilyRuleSet;

/// Compiles `rules`, written as the built-in ones are. Throws EFamilyRule.
std::shared_ptr<const TFamilyRuleSet> CompileFamilyRules(std::span<const TFamilyRule> rules);

/// The texts, folded to lower case, of which a file must hold one for a rule
/// of `rules` to hold (as FamilyNeedles for the built-in rules).
const std::vector<std::string>& FamilyNeedles(const TFamilyRuleSet& rules);

/// Texts (folded to lower case) of which a file's text must hold one, a-z
/// case ignored, for MatchFamily to find any rule or loader line: for each
/// rule the alternatives of its rarest literal, and the loader names. The
/// reading pass looks for them on its way (ReadLispSource), so that the
/// rules run only on the files that hold one.
const std::vector<std::string>& FamilyNeedles();

/// The compiled form, shared by the compiler and the matcher only.
namespace family {

inline char Fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline bool EqualFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

// Token ids: the three punctuation tokens, then one id per literal.
using TId = std::uint16_t;
inline constexpr TId kIdOpen = 0, kIdClose = 1, kIdQuote = 2, kIdOther = 0xFFFF;
inline constexpr std::size_t kMaxLiteral = 64;  // longer literals are not allowed
inline constexpr std::size_t kMaxVars = 4;      // bound symbols per piece
inline constexpr std::size_t kMaxAlternatives = 4;
inline constexpr std::size_t kHistory = 3;  // tokens kept before the one in hand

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

/// Rules compiled with the built-in lead-ins and loader names. Throws
/// EFamilyRule for a rule that cannot be compiled.
class TPatterns {
public:
    explicit TPatterns(std::span<const TFamilyRule> rules);
    /// The id of a token: its punctuation's, its literal's, or kIdOther.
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
    void CompileRules(std::span<const TFamilyRule> rules);
    void ChooseNeedles();
    static std::size_t Bucket(TLispTokenKind kind, std::string_view text) {
        std::size_t h = text.size() * 31 + static_cast<std::size_t>(kind) * 7;
        if (!text.empty())
            h += static_cast<unsigned char>(Fold(text.front())) * 5 +
                 static_cast<unsigned char>(Fold(text.back()));
        return h & 255;
    }
    std::array<std::vector<TId>, 256> Buckets_;
};

/// The built-in rules, compiled once.
const TPatterns& BuiltInPatterns();

}  // namespace family

class TFamilyRuleSet : public family::TPatterns {
public:
    using TPatterns::TPatterns;
};

}  // namespace vantrel
