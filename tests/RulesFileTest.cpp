// The rules texts an administrator adds: what they read into, the line and
// column of every fault, and the compiled files they add found beside the
// built-in ones (KnownFilesTest shows they cannot hide those).
#include "ChunkedInput.h"
#include "lisp/FamilyRules.h"
#include "lisp/LispTokens.h"
#include "scan/KnownFiles.h"
#include "scan/RulesFile.h"
#include "base/Sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <span>
#include <string>
#include <vector>

using namespace vantrel;

namespace {

// Tests the reading of added rules texts and how the rules they hold are used. ReadRulesText
// appends loader names, compiled-file pairs and family rules to a TAddedRules and throws
// ERulesText with a line and column at the first fault. The compiled-file entries go as a span to
// MatchKnownCompiledFile and IsCompiledCandidateSize beside the built-in ones. The family rules go
// through CompileFamilyRules into a set for MatchFamily. Match and MatchText wrap a string in a
// TStringInput so each case is a single call.
const TKnownCompiledFile* Match(const std::string& bytes, std::span<const TKnownCompiledFile> more) {
    TStringInput input(bytes);
    return MatchKnownCompiledFile(input, bytes.size(), more);
}

// A compiled file no built-in rule knows: its header, then bytes of its own.
const std::string kNewCompiled = "FAS4-FILE ; Do not change it!\r\n1\r\n" + std::string(700, 'q') + "\r\n";

// The text opens with a UTF-8 byte order mark and mixes CRLF and LF line ends, a blank line, a
// tab-led line and trailing comments. It ends on a comment line with no final line break, so all
// of these must be read without a fault.
TEST(RulesFile, ReadsEveryKindWithCommentsBlanksAndLineEnds) {
    const std::string sha = Sha256Hex(kNewCompiled);
    std::string upperSha = sha;
    // Upper-casing the hash checks that hex digits of either case are accepted and stored in the
    // same form Sha256Hex writes.
    std::transform(upperSha.begin(), upperSha.end(), upperSha.begin(), ::toupper);
    // "AcadX.LSP" and "acadx" fold to one name, and "acadiso" is built in, so a single loader name
    // is expected. Header size 9 is the smallest a from-header pair allows.
    const std::string text =
        "\xEF\xBB\xBF# rules of the variant seen on 2026-12-01\r\n"
        "\r\n"
        "loader-name  AcadX.LSP   # written by its load-line writer\r\n"
        "\tloader-name acadx\n"
        "loader-name acadiso\n"
        "compiled-file new-fas " +
        std::to_string(kNewCompiled.size()) + " " + upperSha +
        "\n"
        "compiled-from-header new-fas-content 9 " +
        std::string(64, '0') + "\n   # the end";
    TAddedRules rules;
    ReadRulesText(text, rules);
    // Folded to lower case, ".lsp" left out, each name once; a built-in one adds nothing.
    EXPECT_EQ(rules.LoaderNames, std::vector<std::string>{"acadx"});
    // Entries keep the order they were read in. A whole-file pair fills Size and Sha256, and a
    // from-header pair fills HeaderSize and HeaderSha256. The other hash stays empty, which is how
    // the two kinds tell apart.
    ASSERT_EQ(rules.CompiledFiles.size(), 2u);
    const TKnownCompiledFile& whole = rules.CompiledFiles[0];
    EXPECT_EQ(whole.Name, "new-fas");
    EXPECT_EQ(whole.Size, kNewCompiled.size());
    EXPECT_EQ(whole.Sha256, sha);
    EXPECT_TRUE(whole.HeaderSha256.empty());
    const TKnownCompiledFile& fromHeader = rules.CompiledFiles[1];
    EXPECT_EQ(fromHeader.HeaderSize, 9u);
    EXPECT_EQ(fromHeader.HeaderSha256, std::string(64, '0'));
    EXPECT_TRUE(fromHeader.Sha256.empty());

    // A second text adds to the first; the names and hashes stay valid when the rules move.
    ReadRulesText("loader-name acady\n", rules);
    // Reading the moved copy checks that the entries own their strings rather than pointing into
    // the text or the old object.
    TAddedRules moved = std::move(rules);
    EXPECT_EQ(moved.LoaderNames, (std::vector<std::string>{"acadx", "acady"}));
    EXPECT_EQ(moved.CompiledFiles[0].Name, "new-fas");
    EXPECT_EQ(moved.CompiledFiles[0].Sha256, sha);
}

// Columns are 1-based byte positions of the offending field. For example "loader-name\n" reports
// column 12, just past the 11-byte keyword. "loader-name   \r\n" reports 15, past the blanks, so
// the CR is not taken as a field. "x.lsp" fails the length rule at 13 because ".lsp" is dropped,
// leaving one byte.
TEST(RulesFile, AFaultIsRefusedWithItsLineAndColumn) {
    const std::string sha(64, 'a');
    struct TCase {
        std::string Text;
        std::int64_t Line, Column;
        std::string Message;  // a part of it
    } cases[] = {
        {"# fine\nloader-nam acadx\n", 2, 1, "unknown kind of rule 'loader-nam'"},
        // Nothing takes a built-in rule away: there is no such kind.
        {"remove-loader-name acadiso\n", 1, 1, "unknown kind"},
        {"!loader-name acadiso\n", 1, 1, "unknown kind"},
        {"loader-name\n", 1, 12, "missing field"},
        {"loader-name   \r\n", 1, 15, "missing field"},
        {"loader-name acadx acady\n", 1, 19, "unexpected 'acady'"},
        {"loader-name \"acadx\"\n", 1, 13, "a loader name holds"},
        {"loader-name ../acadx\n", 1, 15, "a loader name holds"},
        {"loader-name a\n", 1, 13, "from 2 to 64 bytes"},
        {"loader-name x.lsp\n", 1, 13, "from 2 to 64 bytes"},
        {"loader-name " + std::string(65, 'n') + "\n", 1, 13, "from 2 to 64 bytes"},
        {"loader-name ac\x01"
         "adx\n",
         1, 15, "control character"},
        {"compiled-file new 100\n", 1, 22, "compiled-file NAME SIZE SHA256"},
        {"compiled-file new 100 " + sha + " more\n", 1, 88, "unexpected 'more'"},
        {"compiled-file ne/w 100 " + sha + "\n", 1, 17, "a rule's name holds"},
        {"compiled-file fas4-2509 2509 " + sha + "\n", 1, 15, "name of a built-in rule"},
        {"compiled-file new 1x0 " + sha + "\n", 1, 20, "decimal digits"},
        {"compiled-file new -100 " + sha + "\n", 1, 19, "decimal digits"},
        {"compiled-file new 0 " + sha + "\n", 1, 19, "a size from 1 to"},
        {"compiled-file new 99999999999999999999999 " + sha + "\n", 1, 19, "a size from 1 to"},
        {"compiled-from-header new 8 " + sha + "\n", 1, 26, "a size from 9 to"},
        {"compiled-file new 100 " + sha.substr(1) + "\n", 1, 23, "64 hexadecimal digits"},
        {"compiled-file new 100 " + sha.substr(1) + "g\n", 1, 86, "64 hexadecimal digits"},
        // Family rules.
        {"piece ( findfile \"acad.mnu\" )\n", 1, 1, "inside a family rule only"},
        {"end\n", 1, 1, "without its family rule"},
        {"family-rule r 2\npiece ( findfile \"acad.mnu\" )\nloader-name acadx\nend\n", 3, 1,
         "only 'piece' and 'end' lines"},
        {"family-rule r 2\npiece ( findfile \"acad.mnu\" )\n", 1, 1, "no 'end' line"},
        {"family-rule r 2\n  piece ( findfile \"acad.mnu\" )\n  end\n", 3, 3, "at least 2 pieces"},
        {"family-rule r 2\n" + std::string(7, 'x') + "\n", 2, 1, "only 'piece' and 'end' lines"},
        {"family-rule r 2\npiece ( a )\npiece ( b )\npiece ( c )\npiece ( d )\npiece ( e )\npiece ( f )\n"
         "piece ( g )\nend\n",
         8, 7, "at most 6 pieces"},
        {"family-rule r 2\npiece ( findfile \"acad.mnu\" )\npiece   ( open | ? \"a\" )\nend\n", 3, 9,
         "a piece that cannot be used: | before a wildcard"},
        {"family-rule r 2\npiece ( findfile \"acad.mnu\" )\npiece ( ? ? )\nend\n", 3, 7,
         "a piece that cannot be used"},
        {"family-rule r 2\npiece ( ? )\npiece ( ?x ?x )\nend\n", 2, 7, "needs a literal"},
        {"family-rule r 2\npiece ( findfile \"acad.mnu\" )\npiece ( x \"\xC3\xA9\" )\nend\n", 3, 12,
         "printable ASCII only"},
        {"family-rule r 2\npiece ( findfile \"acad.mnu\" )\npiece\nend\n", 3, 6, "missing field"},
        {"family-rule startup-base-dcl-copy 2\n", 1, 13, "name of a built-in rule"},
        {"family-rule r two\n", 1, 15, "FORMS is 'any' or a number"},
        {"family-rule r 1001\n", 1, 15, "FORMS is 'any' or a number"},
        {"family-rule r\n", 1, 14, "family-rule NAME FORMS"},
        {"\n\n\n" + std::string(kMaxRulesLineBytes + 1, '#') + "\n", 4,
         static_cast<std::int64_t>(kMaxRulesLineBytes) + 1, "line longer than"},
        {std::string(kMaxRulesTextBytes + 1, '\n'), 1, 1, "larger than"},
    };
    // A missing hash is reported where it should start, but an extra field or bad digit is
    // reported at itself. For "new 100 SHA more", 14+4+4+64+1 bytes come before "more", giving
    // column 88. A 63-digit hash ending in "g" points at that g, column 86. A rule without "end"
    // points to its opening line, and a bad piece points at its pattern, column 7 after "piece (
    // ".
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text.substr(0, 80));
        TAddedRules rules;
        try {
            ReadRulesText(c.Text, rules);
            ADD_FAILURE() << "not refused";
        } catch (const ERulesText& error) {
            EXPECT_EQ(error.Line, c.Line);
            EXPECT_EQ(error.Column, c.Column);
            EXPECT_NE(std::string(error.what()).find(c.Message), std::string::npos) << error.what();
        }
    }
    // Names and compiled files past the limit.
    std::string names;
    // This builds kMaxAddedRules+1 distinct names, one per line, so only the last line is over the
    // limit.
    for (std::size_t i = 0; i <= kMaxAddedRules; ++i) names += "loader-name n" + std::to_string(i) + "\n";
    TAddedRules rules;
    try {
        ReadRulesText(names, rules);
        ADD_FAILURE() << "not refused";
    } catch (const ERulesText& error) {
        // The fault is on the last line, and the names before it stay in rules. A refused text can
        // leave what it read up to the fault.
        EXPECT_EQ(error.Line, static_cast<std::int64_t>(kMaxAddedRules) + 1);
        EXPECT_EQ(rules.LoaderNames.size(), kMaxAddedRules);
    }
}

TEST(RulesFile, AddedCompiledFilesAreFoundBesideTheBuiltInOnes) {
    TAddedRules rules;
    // Dropping the final CRLF gives content whose bytes and hash differ from the whole file. Only
    // the from-header pair can match it.
    const std::string fromHeader = kNewCompiled.substr(0, kNewCompiled.size() - 2);
    ReadRulesText("compiled-file new-fas " + std::to_string(kNewCompiled.size()) + " " +
                      Sha256Hex(kNewCompiled) + "\ncompiled-from-header new-content " +
                      std::to_string(fromHeader.size()) + " " + Sha256Hex(fromHeader) + "\n",
                  rules);
    // The span and pointers refer into rules.CompiledFiles. A match is checked by address, so it
    // must return the very entry that was added.
    const std::span<const TKnownCompiledFile> more = rules.CompiledFiles;
    const TKnownCompiledFile* whole = &rules.CompiledFiles[0];
    const TKnownCompiledFile* content = &rules.CompiledFiles[1];
    struct TCase {
        const char* Name;
        std::string Bytes;
        const TKnownCompiledFile* Known;
    } cases[] = {
        {"the whole file", kNewCompiled, whole},
        {"the content alone", fromHeader, content},
        {"the content after line breaks and blanks", "\r\n \t\n" + fromHeader, content},
        {"the content after a lead-in past its limit", std::string(kMaxCompiledLeadIn + 1, '\n') + fromHeader,
         nullptr},
        {"the whole file after a line break (it has no from-the-header pair)", "\n" + kNewCompiled, nullptr},
        {"a byte changed", "FAS4-FILE ; Do not change it!\r\n2" + kNewCompiled.substr(32), nullptr},
        {"the content after another byte", "x" + fromHeader, nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // An empty span leaves only the built-in rules.
        EXPECT_EQ(Match(c.Bytes, {}), nullptr) << "the built-in rules know no such file";
        EXPECT_EQ(Match(c.Bytes, more), c.Known);
    }
    // Only the sizes the added files can have are candidates: a whole-file
    // pair adds its size alone, a from-the-header pair its size and the lead-ins.
    TAddedRules wholeOnly;
    ReadRulesText("compiled-file w 50000 " + std::string(64, 'a') + "\n", wholeOnly);
    // Each size is near but not equal to 50000. With no candidate size, matching must return
    // before reading any byte, so Reads stays 0.
    for (std::uint64_t size :
         {std::uint64_t{9}, std::uint64_t{100}, std::uint64_t{49999}, std::uint64_t{50001}}) {
        EXPECT_FALSE(IsCompiledCandidateSize(size, wholeOnly.CompiledFiles)) << size;
        const std::string bytes(size, 'x');
        TStringInput input(bytes);
        EXPECT_EQ(MatchKnownCompiledFile(input, size, wholeOnly.CompiledFiles), nullptr);
        EXPECT_EQ(input.Reads, 0) << "a size no known file can have is never read: " << size;
    }
    EXPECT_TRUE(IsCompiledCandidateSize(50000, wholeOnly.CompiledFiles));
    // A from-header pair allows lead-in bytes before its content. Its candidate sizes run from
    // 50000 up to 50000 plus kMaxCompiledLeadIn, and one more is refused.
    TAddedRules headerOnly;
    ReadRulesText("compiled-from-header h 50000 " + std::string(64, 'a') + "\n", headerOnly);
    EXPECT_FALSE(IsCompiledCandidateSize(49999, headerOnly.CompiledFiles));
    EXPECT_TRUE(IsCompiledCandidateSize(50000, headerOnly.CompiledFiles));
    EXPECT_TRUE(IsCompiledCandidateSize(50000 + kMaxCompiledLeadIn, headerOnly.CompiledFiles));
    EXPECT_FALSE(IsCompiledCandidateSize(50001 + kMaxCompiledLeadIn, headerOnly.CompiledFiles));
}

// A variant no built-in rule knows: it finds the menu file and copies a LISP
// file to the menu's .mnl beside it.
const std::string kMenuCopier =
    "(setq m (findfile \"acad.mnu\"))\n"
    "(vl-file-copy \"c:\\\\x.lsp\"\n"
    "  (strcat (substr m 1 (- (strlen m) 4)) \".mnl\"))\n";
// Pieces are token patterns with ? as a wildcard, and a pattern may continue across piece lines as
// the nested parens here do. FORMS 3 bounds how many top-level forms the steps may span.
const std::string kMenuCopierRule =
    "family-rule menu-mnl-copy 3   # the steps within 3 top-level forms\n"
    "  piece ( findfile \"acad.mnu\" )\n"
    "  piece ( vl-file-copy ? ( strcat   \n"
    "  piece \".mnl\" ) )\n"
    "end\n";

// With no rule set, MatchFamily is called with the input alone, which uses only the built-in
// family rules.
TFamilyMatch MatchText(const std::string& text, const TFamilyRuleSet* rules) {
    TStringInput input(text);
    return rules ? MatchFamily(input, {}, *rules) : MatchFamily(input);
}

TEST(RulesFile, AddedFamilyRulesFindWhatTheBuiltInOnesMiss) {
    TAddedRules rules;
    ReadRulesText("# a variant seen in December\n" + kMenuCopierRule +
                      "family-rule other any\npiece ( a \"b#c\" )\n"
                      "piece ( d )\nend\n",
                  rules);
    ASSERT_EQ(rules.FamilyRules.size(), 2u);
    const TFamilyRule& rule = rules.FamilyRules[0];
    EXPECT_EQ(rule.Name, "menu-mnl-copy");
    EXPECT_EQ(rule.MaxForms, 3);
    EXPECT_EQ(rule.Pieces[0], "( findfile \"acad.mnu\" )");
    // Blanks after "( strcat" are trimmed, but the single blanks between tokens stay.
    EXPECT_EQ(rule.Pieces[1], "( vl-file-copy ? ( strcat") << "blanks after it left out";
    EXPECT_EQ(rule.Pieces[2], "\".mnl\" ) )");
    // Slots past the three pieces read stay empty.
    EXPECT_TRUE(rule.Pieces[3].empty());
    // "any" is stored as kAnyDistance rather than a count.
    EXPECT_EQ(rules.FamilyRules[1].MaxForms, kAnyDistance);
    EXPECT_EQ(rules.FamilyRules[1].Pieces[0], "( a \"b#c\" )") << "a # in a pattern is not a comment";

    // FamilyNeedles includes the literal "acad.mnu" taken from the first piece.
    const std::shared_ptr<const TFamilyRuleSet> set = CompileFamilyRules(rules.FamilyRules);
    const std::vector<std::string>& needles = FamilyNeedles(*set);
    EXPECT_NE(std::find(needles.begin(), needles.end(), "acad.mnu"), needles.end());

    const std::string user = "(defun c:hi () (princ \"hi\"))\n\n(setq a 1)\n";
    struct TCase {
        const char* Name;
        std::string Text;
        bool Found;
        std::int64_t StartLine, Kept;
    } cases[] = {
        {"alone", kMenuCopier, true, 1, 0},
        {"after user code", user + kMenuCopier, true, 4, 2},
        {"its steps too far apart",
         "(setq m (findfile \"acad.mnu\"))\n(a)\n(b)\n(c)\n" + kMenuCopier.substr(31), false, 0, 0},
        {"the first step alone", user + "(setq m (findfile \"acad.mnu\"))\n", false, 0, 0},
        {"the steps the other way round", kMenuCopier.substr(31) + kMenuCopier.substr(0, 31), false, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case is checked against the built-in rules first, so a found match can only come
        // from the added rule.
        EXPECT_FALSE(MatchText(c.Text, nullptr).Found) << "the built-in rules miss it";
        const TFamilyMatch match = MatchText(c.Text, set.get());
        EXPECT_EQ(match.Found, c.Found);
        if (c.Found) {
            EXPECT_EQ(match.Rule, "menu-mnl-copy");
            EXPECT_EQ(match.StartLine, c.StartLine);
            EXPECT_EQ(match.KeptNonBlankLines, c.Kept);
        }
    }
}

}  // namespace
