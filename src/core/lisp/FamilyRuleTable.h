// The family rules as data: what the variants of the virus's LISP code do,
// written as token patterns (compiled by FamilyPatterns.h, run by
// FamilyRules.h), the lead-in forms the variants run first, and the names of
// the files whose loading the virus appends to a user's start-up files.
#pragma once

#include <array>
#include <span>
#include <string_view>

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

}  // namespace vantrel
