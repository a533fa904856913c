// The matcher of the family rules: runs the rules (FamilyRuleTable.h, compiled
// by FamilyPatterns.h) over a LISP source's tokens and says where the virus
// code begins, and finds the loader lines the virus appends to a user's
// start-up files.
#pragma once

#include "base/ByteIO.h"
#include "lisp/FamilyPatterns.h"
#include "lisp/FamilyRuleTable.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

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

}  // namespace vantrel
