// The family rules: what the variants of the virus's LISP code do, written as
// token patterns that hold however the code is laid out or its variables are
// renamed, and the matcher that runs them over a file's tokens. Also the loader
// lines the virus appends to a user's start-up files, and the known compiled
// virus files, recognised by the SHA-256 of their content.
#pragma once

#include "base/ByteIO.h"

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

/// One rule. Its pieces are token patterns written as LISP text:
/// - each token stands for itself; symbols and strings compare without regard
///   to the case of a-z, strings as written between their quotes (escapes
///   included);
/// - "?" stands for any one token, "?name" for any symbol, the same symbol
///   wherever "?name" recurs in the piece (a renamed variable);
/// - "a | b" stands for the token a or the token b;
/// - "<loader-name>" stands for any string: the name a load-line writer
///   writes (see TFamilyMatch::WrittenLoader);
/// - "<symbols>" stands for any number of symbols, none included;
/// - a piece that is "<start-up-file>" alone stands for a text naming a
///   start-up file (acad.lsp, acaddoc.lsp, any .mnl), however the code builds
///   it: a string, or strings and (chr N) forms side by side, as the
///   arguments of a strcat, folded into one text.
/// A piece matches a run of consecutive tokens. The rule holds when its pieces
/// match in their order, each after the one before, and the last one lies at
/// most MaxForms top-level forms after the first. The virus code begins with
/// the top-level form in which the first piece begins.
struct TFamilyRule {
    std::string_view Name;
    std::string_view What;                   ///< one line on the behaviour the rule recognises
    std::array<std::string_view, 6> Pieces;  ///< in order; unused ones empty
    int MaxForms;                            ///< or kAnyDistance
};

/// MaxForms of a rule whose steps may stand anywhere after each other in the file.
inline constexpr int kAnyDistance = 1 << 30;

/// The rules, in the order they are tried on one token.
std::span<const TFamilyRule> FamilyRules();

/// A family rule that cannot be compiled: the rule and the piece (0-based) at
/// fault; what() says why.
class EFamilyRule : public std::logic_error {
public:
    EFamilyRule(std::size_t rule, std::size_t piece, const std::string& why)
        : std::logic_error(why), Rule(rule), Piece(piece) {}
    std::size_t Rule, Piece;
};

/// Family rules compiled for the matcher, apart from the built-in ones (those
/// a rules file adds, see RulesFile.h).
class TFamilyRuleSet;

/// Compiles `rules`, written as the built-in ones are. Throws EFamilyRule.
std::shared_ptr<const TFamilyRuleSet> CompileFamilyRules(std::span<const TFamilyRule> rules);

/// The texts, folded to lower case, of which a file must hold one for a rule
/// of `rules` to hold (as FamilyNeedles for the built-in rules).
const std::vector<std::string>& FamilyNeedles(const TFamilyRuleSet& rules);

/// Top-level forms the variants run first, before their code proper (saving
/// and silencing the command echo, the local-variable list left of a start-up
/// hook whose defun line is lost), written as pieces. A run of them and of
/// padding, beginning on a line of its own right before the form the virus
/// code begins with, is taken as the beginning of the virus code; so is a lone
/// comment line (a blank line or the file's start above it) right before that run.
std::span<const std::string_view> FamilyLeadIns();

/// The names, without extension, of the files whose loading the virus
/// appends to a user's start-up file: (load "NAME") or (load "NAME.lsp").
std::span<const std::string_view> LoaderNames();

/// The rule name reasons give for removed loader lines.
inline constexpr std::string_view kLoaderLineRule = "loader-line";

/// What the family rules found in one LISP source.
struct TFamilyMatch {
    bool Found = false;
    std::string Rule;  ///< the name of the rule that held
    /// 1-based line where the virus code begins: the line of the top-level
    /// form where the rule's first piece begins or, when padding or the rule's
    /// lead-in form stand right before that form, the line of the first of
    /// them, provided it begins its line. Padding is a lone atom at the top
    /// level (a line of 0s, a timestamp glued to the code), which does nothing
    /// when the file is loaded.
    std::int64_t StartLine = 0;
    /// The lines before StartLine that hold user code: lines on which a token
    /// lies other than padding or a loader line. 0 means the file is all virus
    /// (blank lines, comments, padding and loader lines only before it).
    std::int64_t KeptNonBlankLines = 0;
    /// 1-based numbers of the lines that hold nothing but a loader line, a
    /// top-level (load "NAME") of the loader names, or a (princ) alone on the
    /// line right after a loader line (the family writes the two together), in
    /// ascending order. When Found, only those before StartLine (the later
    /// ones go with the virus code).
    std::vector<std::int64_t> LoaderLines;
    /// More loader lines were found than LoaderLines keeps (kMaxLoaderLines).
    bool MoreLoaderLines = false;
    /// When Found: the name, in lower case and without ".lsp", that a
    /// load-line writer in the file writes (its "<loader-name>"), or empty.
    std::string WrittenLoader;
};

/// The most loader lines one match lists.
inline constexpr std::size_t kMaxLoaderLines = 100000;

/// Reads a LISP source through its tokens (see LispTokens.h) until a family
/// rule holds or the text ends (and then on until a load-line writer's name is
/// known or the text ends). Loader lines are those of LoaderNames() and of
/// `moreLoaderNames` (lower case, without extension). Memory stays bounded,
/// the loader line list aside. Throws the EInOutError of a failing read; does
/// not close `in`.
TFamilyMatch MatchFamily(TInputFile& in, std::span<const std::string> moreLoaderNames = {});
/// The same with the rules `rules` instead of the built-in ones.
TFamilyMatch MatchFamily(TInputFile& in, std::span<const std::string> moreLoaderNames,
                         const TFamilyRuleSet& rules);

/// Texts (folded to lower case) of which a file's text must hold one, a-z
/// case ignored, for MatchFamily to find any rule or loader line: for each
/// rule the alternatives of its rarest literal, and the loader names. The
/// reading pass looks for them on its way (ReadLispSource), so that the
/// rules run only on the files that hold one.
const std::vector<std::string>& FamilyNeedles();

/// A compiled virus file known by its content: the whole file's size and
/// SHA-256, and those of its content from its "FAS4-FILE" header on (copies
/// found in the wild differ in the line breaks and blanks before the header).
/// Either pair may be missing (its SHA-256 empty) in one that a rules file
/// adds (see RulesFile.h); the built-in ones have both.
struct TKnownCompiledFile {
    std::string_view Name;  ///< a short name for reports
    std::uint64_t Size;
    std::string_view Sha256;  ///< 64 lower-case hex digits, or empty
    std::uint64_t HeaderSize;
    std::string_view HeaderSha256;  ///< 64 lower-case hex digits, or empty
};

/// The known compiled virus files.
std::span<const TKnownCompiledFile> KnownCompiledFiles();

/// The most blanks and line breaks (space, TAB, CR, LF) taken to stand before
/// a compiled file's header.
inline constexpr std::uint64_t kMaxCompiledLeadIn = 4096;

/// Whether a file of this size may be a known compiled virus file, built in
/// or among `more`: the whole size of one, or the size of its content from
/// the header on with at most kMaxCompiledLeadIn bytes before it. Only such
/// files are read.
bool IsCompiledCandidateSize(std::uint64_t size, std::span<const TKnownCompiledFile> more = {});

/// Reads `in` (a ".FAS" or ".VLX" file of `size` bytes, as the directory
/// listing reports it) and returns the known file, built in or among `more`
/// (the built-in ones first), whose whole size and SHA-256, or whose size and
/// SHA-256 from the "FAS4-FILE" header on (after the blanks and line breaks
/// before it), equal its content's; or nullptr. Reads nothing when the size
/// rules out every known file, and stops after the head when the header's
/// place does. Throws the EInOutError of a failing read.
const TKnownCompiledFile* MatchKnownCompiledFile(TInputFile& in, std::uint64_t size,
                                                 std::span<const TKnownCompiledFile> more = {});

}  // namespace vantrel
