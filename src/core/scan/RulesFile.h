// Rules an administrator adds to the built-in ones, written as text (see
// docs/rules-file.md): more loader names, known compiled virus files and
// family rules.
// A rules text only adds: nothing in it can take a built-in rule away or
// change one.
#pragma once

#include "lisp/FamilyRules.h"
#include "scan/KnownFiles.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

/// The rules read from one or more rules texts.
struct TAddedRules {
    TAddedRules() = default;
    // CompiledFiles and FamilyRules point into Texts: moving keeps the list's
    // nodes, copying would not.
    TAddedRules(const TAddedRules&) = delete;
    TAddedRules& operator=(const TAddedRules&) = delete;
    TAddedRules(TAddedRules&&) = default;
    TAddedRules& operator=(TAddedRules&&) = default;

    /// Loader names, lower case and without ".lsp", none of them built in, each once.
    std::vector<std::string> LoaderNames;
    /// Known compiled files, each with its whole-file or its from-the-header pair.
    std::vector<TKnownCompiledFile> CompiledFiles;
    /// Family rules, each compiled alone once (CompileFamilyRules all of them
    /// for a scan), none of them named as a built-in one.
    std::vector<TFamilyRule> FamilyRules;
    /// The texts CompiledFiles' and FamilyRules' views point into.
    std::list<std::string> Texts;
};

/// A rules text that cannot be read: where (1-based line and column, in
/// bytes) and why, in one line (what()).
class ERulesText : public std::runtime_error {
public:
    ERulesText(std::int64_t line, std::int64_t column, const std::string& message)
        : std::runtime_error(message), Line(line), Column(column) {}
    std::int64_t Line, Column;
};

/// The largest rules text read, in bytes.
inline constexpr std::size_t kMaxRulesTextBytes = 1 << 20;
/// The longest line of a rules text, in bytes, line end excluded.
inline constexpr std::size_t kMaxRulesLineBytes = 1024;
/// The most loader names, and the most compiled files, rules texts add in all.
inline constexpr std::size_t kMaxAddedRules = 10000;
/// The most family rules rules texts add in all.
inline constexpr std::size_t kMaxAddedFamilyRules = 40;
/// The longest piece of a family rule, in bytes.
inline constexpr std::size_t kMaxPieceBytes = 256;
/// The largest MaxForms a family rule may be given as a number.
inline constexpr int kMaxAddedForms = 1000;
/// The largest size a known compiled file may be given.
inline constexpr std::uint64_t kMaxAddedCompiledSize = 16 << 20;

/// Reads the rules of `text` into `rules`, after those already there (from
/// other texts). Throws ERulesText at the first fault; `rules` then holds the
/// rules of the lines before it.
void ReadRulesText(std::string_view text, TAddedRules& rules);

}  // namespace vantrel
