// The family rules: each rule on its fixture in every layout the variants use,
// alone and after a block of user code in a ".lsp" and a ".mnl" flavour; clean
// code that uses the same calls in ordinary ways; loader lines; the samples of
// ../shared/samples when they are present.
#include "ChunkedInput.h"
#include "Samples.h"
#include "lisp/FamilyRules.h"
#include "scan/SourceRepair.h"
#include "lisp/LispTokens.h"
#include "base/Sha256.h"
#include "TempTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace vantrel;

namespace {

// The fixtures are found from the tests folder that the build defines, so the tests do not depend
// on the working directory.
const std::filesystem::path kFixtures = std::filesystem::path(VANTREL_TESTS_DIR) / "fixtures" / "family";

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing fixture throws instead of giving empty text. Otherwise a lost file would pass as a
    // clean input and the test would prove nothing.
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // The file is read in binary mode so CR LF pairs reach the matcher unchanged. Every expected
    // line number and byte-for-byte comparison below depends on that.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the reading pass found one of the family texts: the scan's quick
// test of whether the family rules need to run at all.
bool MayMatch(const std::string& text) {
    TStringInput input(text);
    // Only the FamilyText flag of the reading pass is used here; the rest of its result is
    // dropped.
    return ReadLispSource(input, true).FamilyText;
}

// MatchFamily's result; checks that the quick test lets every file with a result through.
TFamilyMatch Match(const std::string& text) {
    TStringInput input(text);
    TFamilyMatch match = MatchFamily(input);
    // A result counts when a rule fired or loader lines were listed. In either case the quick test
    // must have let the text through, or the scan would never have reached MatchFamily for that
    // file.
    if (match.Found || !match.LoaderLines.empty()) {
        EXPECT_TRUE(MayMatch(text)) << "the quick test would skip a file with a match";
    }
    // The match is returned even when the quick-test check failed, so the caller's own
    // expectations still run and report.
    return match;
}

// The text's lines 1 to `count`, each with its line end, as the reading pass splits them.
std::string FirstLines(const std::string& text, std::int64_t count) {
    // Example: for "a\r\nb\r\nc" with count 2, the first LF at 1 sets end to 3 and the second at 4
    // sets end to 6, giving "a\r\nb\r\n". With count 0 the result is empty.
    std::size_t end = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        std::size_t lf = text.find('\n', end);
        // When the text has fewer line ends than asked for, the whole text is returned, its
        // unterminated last line included.
        if (lf == std::string::npos) return text;
        end = lf + 1;
    }
    return text.substr(0, end);
}

// Rewrites a text token by token, each token on the line it stood on (or each
// on a line of its own), strings as written. Comments are dropped.
std::string Relayout(const std::string& text, bool onePerLine,
                     const std::function<std::string(std::string_view)>& rename) {
    TStringInput input(text);
    TLispTokenizer tokenizer(input);
    TLispToken token;
    std::string out;
    // The line the output stands on, counted from 1 like the tokenizer's Line. It is compared with
    // each token's line to know how many line ends to write.
    std::int64_t line = 1;
    bool first = true;
    while (tokenizer.Next(token)) {
        // In one-per-line mode each token after the first gets a CR LF of its own, whatever line
        // it came from.
        if (!first && onePerLine) out += "\r\n";
        for (; line < token.Line; ++line)
            if (!onePerLine) out += "\r\n";
        // A space separates tokens that share a line, but none follows a fresh line end. Since
        // first is false here, a token was already written and out is not empty.
        if (!first && !onePerLine && out.back() != '\n') out += ' ';
        first = false;
        std::string tokenText(token.Text);
        // The tokenizer gives a string's text without its quotes, so they are put back. Only
        // symbols go through rename; numbers and parentheses are copied as they are.
        if (token.Kind == TLispTokenKind::String)
            out += "\"" + tokenText + "\"";
        else if (token.Kind == TLispTokenKind::Symbol)
            out += rename(tokenText);
        else
            out += tokenText;
        // Taking EndLine rather than Line means a string spanning several lines moves the counter
        // to its last line. The next token's gap is then counted from there, so the layout does
        // not grow extra lines.
        line = token.EndLine;
    }
    // The rewritten text always ends with a CR LF, so a user block appended after it starts on a
    // line of its own.
    return out + "\r\n";
}

// The identity rename, for layouts that only change where tokens stand.
std::string Same(std::string_view symbol) {
    return std::string(symbol);
}

// Gives every symbol that is not a built-in function a new name, as variants do.
std::string Renamed(std::string_view symbol) {
    // Symbols in this set keep their names and any other symbol gets "_q7" appended, so "copybody"
    // becomes "copybody_q7" while "setq" stays. The std::less<> comparator lets count look up the
    // string_view without building a std::string.
    static const std::set<std::string, std::less<>> kBuiltIn = {
        "defun",  "defun-q", "s::startup", "setq",       "findfile", "substr", "strlen",
        "getvar", "while",   "read-line",  "write-line", "open",     "close",  "strcat",
        "chr",    "if",      "progn",      "command",    "=",        "-",      "/",
        "princ",  "setvar",  "wcmatch",    "load",       "and"};
    if (kBuiltIn.count(symbol)) return std::string(symbol);
    return std::string(symbol) + "_q7";
}

// A named rewrite of a fixture. Every test that takes a layout runs each one over the same text.
struct TLayout {
    const char* Name;
    std::function<std::string(const std::string&)> Apply;
    bool StartsWithPadding;
};

const std::vector<TLayout>& Layouts() {
    // The list is built once, on first use, and shared by every test that walks it.
    static const std::vector<TLayout> layouts = {
        {"as written", [](const std::string& t) { return t; }, false},
        {"one token per line", [](const std::string& t) { return Relayout(t, true, Same); }, false},
        {"padding line of zeros and blank lines",
         [](const std::string& t) {
             std::string blank;
             // With i % 3 zero, that is on every third line starting with the first, the line
             // holds spaces and a tab. The other lines are bare CR LF, giving 3000 lines with no
             // code.
             for (int i = 0; i < 3000; ++i) blank += i % 3 ? "\r\n" : "   \t\r\n";
             return std::string(381, '0') + " \r\n" + blank + t;
         },
         true},
        {"padding, then one token per line",
         [](const std::string& t) {
             // Four hundred zeros and three line ends, then the code with each token on its own
             // line, so both the padding and the token layout are tested together.
             return std::string(400, '0') + "\r\n\r\n\r\n" + Relayout(t, true, Same);
         },
         true},
        {"glued timestamp", [](const std::string& t) { return "10:21 2006-5-8" + t; }, false},
        {"header on one line",
         [](const std::string& t) {
             // The first CR LF of the fixture becomes a space, joining its first two lines. The
             // fixture must hold a CR LF, because replace at npos throws std::out_of_range.
             std::string one = t;
             std::size_t end = one.find("\r\n");
             one.replace(end, 2, " ");
             return one;
         },
         false},
        {"renamed variables", [](const std::string& t) { return Relayout(t, false, Renamed); }, false},
        {"defun-q",
         [](const std::string& t) {
             std::string q = t;
             // Each "(defun s::startup", which is 17 characters, becomes "(defun-q s::startup".
             // The search restarts from the beginning and still ends, because the new text no
             // longer contains the old one.
             for (std::size_t at; (at = q.find("(defun s::startup")) != std::string::npos;)
                 q.replace(at, 17, "(defun-q s::startup");
             return q;
         },
         false},
        {"LF line ends",
         [](const std::string& t) {
             std::string lf;
             // Every CR is dropped, not only those in a CR LF pair.
             std::copy_if(t.begin(), t.end(), std::back_inserter(lf), [](char c) { return c != '\r'; });
             return lf;
         },
         false},
    };
    return layouts;
}

// A fixture of ordinary user code put ahead of the virus code. Its two counts are the StartLine
// and KeptNonBlankLines that every rule must report after it.
struct TUserBlock {
    const char* File;
    std::int64_t Lines;      // lines in the block
    std::int64_t CodeLines;  // lines holding code (not blank, not only a comment)
};

// The user's code before the virus code: an acad.lsp and a menu's .mnl.
const std::vector<TUserBlock> kUserBlocks = {{"user-acad.lsp", 17, 10}, {"user-menu.mnl", 9, 7}};

// The order must match the FamilyRules() table exactly, and each name is also the stem of its
// fixture file, "<name>.lsp".
const char* const kRuleNames[] = {"startup-base-dcl-copy",      "startup-load-line-writer",
                                  "drive-a-acad-copy",          "startup-mnl-doc-appender",
                                  "base-dcl-startup-file-copy", "base-dcl-load-line-writer"};

}  // namespace

// The names are compared in order, so adding, removing or reordering a rule in the table fails
// here until this list follows.
TEST(FamilyRules, TableHasTheRulesTheFixturesShow) {
    std::vector<std::string> names;
    for (const TFamilyRule& rule : FamilyRules()) names.emplace_back(rule.Name);
    EXPECT_EQ(names, std::vector<std::string>(std::begin(kRuleNames), std::end(kRuleNames)));
}

// Every rule on its fixture, in every layout, alone and after user code.
TEST(FamilyRules, EachRuleInEveryLayoutAloneAndAfterUserCode) {
    for (const char* rule : kRuleNames) {
        const std::string virus = ReadFile(kFixtures / (std::string(rule) + ".lsp"));
        for (const TLayout& layout : Layouts()) {
            // The layout is applied before the user block is joined on, so padding and relayouts
            // only ever touch the virus part.
            const std::string variant = layout.Apply(virus);
            SCOPED_TRACE(std::string(rule) + ", " + layout.Name);
            TFamilyMatch alone = Match(variant);
            EXPECT_TRUE(alone.Found);
            EXPECT_EQ(alone.Rule, rule);
            EXPECT_EQ(alone.StartLine, 1);
            EXPECT_EQ(alone.KeptNonBlankLines, 0) << "nothing but padding precedes the virus code";
            EXPECT_TRUE(alone.LoaderLines.empty());

            for (const TUserBlock& user : kUserBlocks) {
                SCOPED_TRACE(user.File);
                const std::string userCode = ReadFile(kFixtures / user.File);
                const std::string file = userCode + variant;
                TFamilyMatch after = Match(file);
                EXPECT_TRUE(after.Found);
                EXPECT_EQ(after.Rule, rule);
                // The virus code, its padding included, begins on the line after the user's.
                EXPECT_EQ(after.StartLine, user.Lines + 1);
                // Comment-only and blank lines in the user block are not counted: user-acad.lsp
                // keeps 17 lines, of which 10 hold code.
                EXPECT_EQ(after.KeptNonBlankLines, user.CodeLines);
                // The cut must fall exactly where the user's text ends. Cutting a line earlier or
                // later would change these bytes.
                EXPECT_EQ(FirstLines(file, after.StartLine - 1), userCode)
                    << "the user's lines, byte for byte";
            }
        }
    }
}

// The lead-in form belongs to the virus code only where the variant writes it:
// on its own line right before the code.
TEST(FamilyRules, LeadInFormOnlyRightBeforeTheVirusCode) {
    const std::string virus = ReadFile(kFixtures / "drive-a-acad-copy.lsp");
    // Everything up to and including the fixture's first CR LF is dropped, which takes away its
    // first line, the lead-in this test is about.
    const std::string withoutLeadIn = virus.substr(virus.find("\r\n") + 2);
    // StartLine is where the virus code must be found to begin, and Kept is how many code lines
    // before it stay the user's.
    struct TCase {
        const char* Name;
        std::string Text;
        std::int64_t StartLine;
        std::int64_t Kept;
    } cases[] = {
        {"without the lead-in", withoutLeadIn, 1, 0},
        {"user code, then the lead-in", "(setq a 1)\r\n" + virus, 2, 1},
        {"lead-in sharing the user's line: the line stays", "(setq a 1) " + virus, 2, 1},
        {"the user's own setvar, then a comment, then the code",
         "(setq a 1)\r\n(setvar \"cmdecho\" 0)\r\n; end of mine\r\n(princ)\r\n" + withoutLeadIn, 5, 3},
        {"padding and the lead-in", "(setq a 1)\r\n0000\r\n\r\n(setvar \"cmdecho\" 0)\r\n" + withoutLeadIn, 2,
         1},
        {"the command echo saved, then silenced, in other spellings",
         "(setq a 1)\r\n(SETQ keep (GetVar \"CMDECHO\"))\r\n(setvar \"CmdEcho\" 0)\r\n" + withoutLeadIn, 2,
         1},
        {"a lone comment line glued to the lead-in",
         "(setq a 1)\r\n\r\n;; http://example.com/x.lsp\r\n" + virus, 3, 1},
        {"a lone comment line glued to the code, at the file's start", "; note\r\n" + withoutLeadIn, 1, 0},
        {"a comment right under the user's code stays the user's", "(setq a 1)\r\n; mine\r\n" + virus, 3, 1},
        {"two comment lines stay the user's", "(setq a 1)\r\n\r\n; one\r\n; two\r\n" + virus, 5, 1},
        {"a comment with a blank line under it stays the user's", "(setq a 1)\r\n\r\n; mine\r\n\r\n" + virus,
         5, 1},
        {"a comment at the end of the user's line stays", "(setq a 1) ; mine\r\n" + virus, 2, 1},
        {"a URL line glued to the code", "(setq a 1)\r\nwww.example.com/cad\r\n" + virus, 2, 1},
        {"the local variables of a hook whose defun line is lost",
         "(setq a 1)\r\n(/ old path\r\n   dwg)\r\n" + virus, 2, 1},
        {"a user's division is no variable list", "(setq a 1)\r\n(/ 10 2)\r\n" + virus, 3, 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFamilyMatch match = Match(c.Text);
        EXPECT_TRUE(match.Found);
        EXPECT_EQ(match.StartLine, c.StartLine);
        EXPECT_EQ(match.KeptNonBlankLines, c.Kept);
    }
}

// What counts as user code before the virus code.
TEST(FamilyRules, UserCodeBeforeTheVirusCode) {
    // Each Before text is put ahead of this fixture. StartLine and Kept say where the cut must
    // fall for that prefix.
    const std::string virus = ReadFile(kFixtures / "startup-load-line-writer.lsp");
    struct TCase {
        const char* Name;
        std::string Before;
        std::int64_t StartLine;
        std::int64_t Kept;
    } cases[] = {
        {"blank lines and comments only", "\r\n  \r\n; mine\r\n;| block\r\n|;\r\n\r\n", 7, 0},
        {"padding between comments: the first, alone at the start, is glued to it",
         "; a\r\n000000000\r\n; b\r\n", 1, 0},
        {"padding after user code stays with the virus code", "(setq a 1)\r\n; note\r\n0000000\r\n\r\n", 3,
         1},
        {"padding on the user's line stays with the user", "(setq a 1) 0000\r\n\r\n", 3, 1},
        {"a string over three lines", "(princ \"a\r\nb\r\nc\")\r\n\r\n", 5, 3},
        {"loader lines are not user code", "(load\"acadiso\")\r\n(load \"acadapp\")\r\n", 3, 0},
        {"(princ) is user code", "(princ)\r\n", 2, 1},
        {"a user's own start-up first", "(defun s::startup () (princ))\r\n", 2, 1},
        {"code on the line where the virus code begins", "(setq a 1)\r\n(setq b 2) ", 2, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFamilyMatch match = Match(c.Before + virus);
        EXPECT_TRUE(match.Found);
        EXPECT_EQ(match.StartLine, c.StartLine);
        EXPECT_EQ(match.KeptNonBlankLines, c.Kept);
    }
}

// The pieces of a rule must come in order and close together.
TEST(FamilyRules, PiecesOutOfOrderOrFarApartDoNotMatch) {
    const std::string virus = ReadFile(kFixtures / "startup-base-dcl-copy.lsp");
    // The point where the helper definition starts; filler forms are put there, between the
    // start-up hook and the copy routine.
    const std::size_t helper = virus.find("(defun copybody");
    auto withFormsBetween = [&](int forms) {
        std::string filler;
        for (int i = 0; i < forms; ++i) filler += "(setq n" + std::to_string(i) + " 1)\r\n";
        // Each form sits on its own line, "(setq n0 1)", "(setq n1 1)" and so on, just before the
        // helper.
        return virus.substr(0, helper) + filler + virus.substr(helper);
    };
    EXPECT_TRUE(Match(withFormsBetween(3)).Found);
    // Three forms between the start-up and the helper still match but four do not: the rule holds
    // only while the pieces stay this close.
    EXPECT_FALSE(Match(withFormsBetween(4)).Found) << "the copy loop lies too far after the start-up";
    // The helper first, the start-up after it: the copy loop does not follow the start-up.
    EXPECT_FALSE(Match(virus.substr(helper) + virus.substr(0, helper)).Found);
    // Without the start-up definition.
    std::string noStartup = virus;
    // "s::startup" is 10 characters; renaming the first one removes the start-up definition while
    // the rest of the code is unchanged.
    noStartup.replace(noStartup.find("s::startup"), 10, "c:setup");
    EXPECT_FALSE(Match(noStartup).Found);
    // A different drive in the copy routine's test.
    std::string driveB = ReadFile(kFixtures / "drive-a-acad-copy.lsp");
    // Only the first "A" string in the fixture changes; that one change must be enough to stop the
    // rule.
    driveB.replace(driveB.find("\"A\""), 3, "\"B\"");
    EXPECT_FALSE(Match(driveB).Found);
}

// The base.dcl copier without a start-up hook, by what it does: the copy's
// target must name a start-up file, however it is built, and the steps must
// come in their order, however far apart.
TEST(FamilyRules, CopierWithoutAHookIsKnownByItsSteps) {
    // The substr drops the last 8 characters of the found path, which is the length of "base.dcl",
    // leaving its folder; the target is then built from d.
    const std::string head =
        "(setq s (findfile \"base.dcl\"))\r\n(setq s (substr s 1 (- (strlen s) 8)))\r\n"
        "(setq d (getvar \"dwgprefix\"))\r\n";
    const std::string copy = "(while (setq l (read-line i)) (write-line l o))\r\n";
    // Every case shares the same head and copy loop and differs only in the expression that names
    // the file opened for writing.
    auto withTarget = [&](const std::string& target) {
        return head + "(setq o (open " + target + " \"w\"))\r\n" + copy;
    };
    struct TCase {
        const char* Name;
        std::string Text;
        bool Found;
    } cases[] = {
        {"a literal name", withTarget("(strcat d \"acad.lsp\")"), true},
        {"a name in pieces", withTarget("(strcat d \"ACAD\" \".lsp\")"), true},
        {"a name in chr codes",
         withTarget(
             "(strcat d (chr 97) (chr 99) (chr 97) (chr 100) (chr 100) (chr 111) (chr 99) \".\" (chr 108) "
             "(chr 115) (chr 112))"),
         true},
        {"a name in chr codes, one token per line",
         withTarget("(strcat d\r\n(\r\nchr\r\n97\r\n)\r\n\"cad.lsp\")"), true},
        {"a menu's .mnl", withTarget("(strcat (getvar \"menuname\") \".mnl\")"), true},
        {"after a folder", withTarget("\"c:\\\\cad\\\\acad.lsp\""), true},
        {"another file", withTarget("(strcat d \"acad.bak\")"), false},
        {"a name that only ends like one", withTarget("(strcat d \"myacad.lsp\")"), false},
        {"chr codes of another name", withTarget("(strcat d (chr 97) \"x\" (chr 100) \".lsp\")"), false},
        {"a (chr N) that is no character", withTarget("(strcat d (chr 0) \"acad.lsp\" (chr 300))"), true},
        {"no start-up file named", head + copy, false},
        {"the name before base.dcl", "(setq t \"acad.lsp\")\r\n" + head + copy, false},
        {"without base.dcl", withTarget("(strcat d \"acad.lsp\")").substr(head.find("(setq d")), false},
        {"the copy loop first", copy + withTarget("(strcat d \"acad.lsp\")").substr(0, head.size() + 40),
         false},
    };
    // The rule is streamed on failure, so an unexpected hit shows which rule fired.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFamilyMatch match = Match(c.Text);
        EXPECT_EQ(match.Found, c.Found) << match.Rule;
        if (c.Found) {
            EXPECT_EQ(match.Rule, "base-dcl-startup-file-copy");
        }
    }
    // However many forms stand between the steps.
    std::string filler;
    // Five hundred forms stand between each pair of steps. Unlike the start-up rules above, this
    // rule must hold at any distance as long as the order is kept.
    for (int i = 0; i < 500; ++i) filler += "(setq n" + std::to_string(i) + " 1)\r\n";
    const std::string spread = "(setq s (findfile \"base.dcl\"))\r\n" + filler +
                               "(setq s (substr s 1 (- (strlen s) 8)))\r\n" + filler +
                               "(setq d (getvar \"dwgname\"))\r\n" + filler +
                               "(setq o (open (strcat d \"acaddoc.lsp\") \"w\"))\r\n" + filler + copy;
    TFamilyMatch match = Match("(setq mine 1)\r\n" + spread);
    EXPECT_TRUE(match.Found);
    EXPECT_EQ(match.StartLine, 2);
}

// A copy whose head is damaged: a bare ( and the local-variable list of a
// hook whose defun line is gone, then the body, one top-level form.
TEST(FamilyRules, DamagedHeadsAreCaught) {
    const std::string virus = ReadFile(kFixtures / "startup-base-dcl-copy.lsp");
    // The text starts at the first "(/", the local-variable list, so the defun keyword and the
    // hook's name before it are gone.
    const std::string body = virus.substr(virus.find("(/"));  // the defun and its name gone
    // Two heads are tried: a line holding only "(" and nothing at all.
    for (const std::string& head : {std::string("(\r\n"), std::string("")}) {
        SCOPED_TRACE(head.empty() ? "the variable list alone" : "a bare (");
        const std::string user = ReadFile(kFixtures / "user-acad.lsp");
        // A setq naming acad.lsp is put just before the helper, giving the damaged copy a start-up
        // file name for the rule to find.
        const std::string variant = head + body.substr(0, body.find("(defun copybody")) +
                                    "(setq t (strcat sup \"acad.lsp\"))\r\n" +
                                    body.substr(body.find("(defun copybody"));
        TFamilyMatch alone = Match(variant);
        EXPECT_TRUE(alone.Found);
        EXPECT_EQ(alone.StartLine, 1);
        EXPECT_EQ(alone.KeptNonBlankLines, 0);
        TFamilyMatch after = Match(user + variant);
        EXPECT_TRUE(after.Found);
        EXPECT_EQ(after.StartLine, 18);
        EXPECT_EQ(after.KeptNonBlankLines, 10);
    }
}

// The load-line writer's name, learned when a rule holds.
TEST(FamilyRules, TheNameALoadLineWriterWritesIsReported) {
    struct TCase {
        const char* Name;
        std::string Text;
        const char* Written;
    } cases[] = {
        {"the start-up hook's writer", ReadFile(kFixtures / "startup-load-line-writer.lsp"), "acadxyz"},
        {"without a hook", ReadFile(kFixtures / "base-dcl-load-line-writer.lsp"), "acadxyz"},
        {"written with .lsp, after the copier held",
         ReadFile(kFixtures / "base-dcl-startup-file-copy.lsp") +
             "(setq f (open \"x\" \"a\"))\r\n(write-line (strcat \"(load \" (chr 34) \"NewName.lsp\" (chr "
             "34) \")\") f)\r\n",
         "newname"},
        {"no writer", ReadFile(kFixtures / "drive-a-acad-copy.lsp"), ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFamilyMatch match = Match(c.Text);
        EXPECT_TRUE(match.Found);
        // The reported name is lower-cased and has no extension: "NewName.lsp" written after the
        // copier is reported as "newname".
        EXPECT_EQ(match.WrittenLoader, c.Written);
    }
    // A writer without any rule holding teaches nothing.
    EXPECT_EQ(Match(ReadFile(kFixtures / "clean" / "appends-a-load-line-to-a-menu-file.lsp")).WrittenLoader,
              "");
}

// Clean code using the same calls in ordinary ways.
TEST(FamilyRules, CleanFixturesDoNotMatch) {
    // The files are counted so that a missing or empty clean folder cannot pass without checking
    // anything.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kFixtures / "clean")) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::string text = ReadFile(entry.path());
        for (const TLayout& layout : Layouts()) {
            SCOPED_TRACE(layout.Name);
            // Every layout is applied to clean code too, so that a relayout or padding alone
            // cannot make a rule fire.
            TFamilyMatch match = Match(layout.Apply(text));
            EXPECT_FALSE(match.Found) << match.Rule;
            EXPECT_TRUE(match.LoaderLines.empty());
        }
        ++files;
    }
    EXPECT_GE(files, 4);
    // And the user blocks themselves.
    for (const TUserBlock& user : kUserBlocks) {
        // The user blocks on their own must give neither a match nor loader lines, since every
        // test above adds them before virus code.
        TFamilyMatch match = Match(ReadFile(kFixtures / user.File));
        EXPECT_FALSE(match.Found);
        EXPECT_TRUE(match.LoaderLines.empty());
    }
}

TEST(FamilyRules, LoaderLines) {
    const std::string user = ReadFile(kFixtures / "user-acad.lsp");
    struct TCase {
        const char* Name;
        std::string Appended;
        std::vector<std::int64_t> Lines;  // counted from the first appended line
    } cases[] = {
        {"the three names, with and without a blank, each with the (princ) written after it",
         "(load\"acadiso\")\r\n(princ)\r\n(load \"acadapp\")\r\n(princ)\r\n(load "
         "\"acadappcad\")\r\n(PRINC)\r\n",
         {1, 2, 3, 4, 5, 6}},
        {"a (princ) not alone on the next line is the user's",
         "(load \"acadiso\")\r\n(princ) (setq a 1)\r\n",
         {1}},
        {"a (princ) after a blank line is the user's", "(load \"acadiso\")\r\n\r\n(princ)\r\n", {1}},
        {"a (princ) with an argument is the user's", "(load \"acadiso\")\r\n(princ \"x\")\r\n", {1}},
        {"only the first (princ) goes with the loader line",
         "(load \"acadiso\")\n(princ)\n(princ)\n",
         {1, 2}},
        {"a (princ) after the user's own load is the user's", "(load \"mytools\")\r\n(princ)\r\n", {}},
        {"upper case, an extension, LF ends", "(LOAD \"ACADISO\")\n(load \"acadapp.lsp\")\n", {1, 2}},
        {"blanks around, a comment after", "  (load \"acadiso\" )  ; x\r\n", {1}},
        {"at the end without a line end", "(princ)\r\n(load\"acadiso\")", {2}},
        {"another file's name", "(load \"acadiso2\")\r\n(load \"mytools\")\r\n", {}},
        {"a second argument", "(load \"acadiso\" nil)\r\n", {}},
        {"inside another form", "(if t (load \"acadiso\"))\r\n", {}},
        {"sharing a line with code", "(setq a 1) (load \"acadiso\")\r\n(load \"acadiso\") (princ)\r\n", {}},
        {"over two lines", "(load\r\n\"acadiso\")\r\n", {}},
        {"quoted", "'(load \"acadiso\")\r\n", {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFamilyMatch match = Match(user + c.Appended);
        EXPECT_FALSE(match.Found);
        std::vector<std::int64_t> expected;
        for (std::int64_t line : c.Lines) expected.push_back(17 + line);
        EXPECT_EQ(match.LoaderLines, expected);
    }
    // With virus code after them: only the loader lines before it are listed.
    const std::string virus = ReadFile(kFixtures / "startup-base-dcl-copy.lsp");
    TFamilyMatch match =
        Match("(load\"acadiso\")\r\n(princ)\r\n(setq a 1)\r\n" + virus + "(load\"acadiso\")\r\n");
    EXPECT_TRUE(match.Found);
    EXPECT_EQ(match.StartLine, 4);
    EXPECT_EQ(match.KeptNonBlankLines, 1);
    EXPECT_EQ(match.LoaderLines, (std::vector<std::int64_t>{1, 2}));
    // Names learned in the scan are loader names too, as exactly.
    const std::vector<std::string> learned = {"acadxyz"};
    // The learned names are passed as MatchFamily's second argument. "AcadXyz" and "acadxyz.lsp"
    // must match regardless of case and extension, while "acadxyz2" is another name.
    TStringInput input("(load \"AcadXyz\")\r\n(load \"acadxyz.lsp\")\r\n(load \"acadxyz2\")\r\n");
    EXPECT_EQ(MatchFamily(input, learned).LoaderLines, (std::vector<std::int64_t>{1, 2}));
}

TEST(FamilyRules, QuickTestSkipsFilesWithoutTheRarestTexts) {
    // Neither the empty text nor the user blocks hold any of the rare texts, so the quick test
    // must skip them.
    EXPECT_FALSE(MayMatch(""));
    EXPECT_FALSE(MayMatch(ReadFile(kFixtures / "user-acad.lsp")));
    EXPECT_FALSE(MayMatch(ReadFile(kFixtures / "user-menu.mnl")));
    // 65533 spaces put each text 3 bytes before the 65536 mark. With two paddings and "(", a text
    // starts at 131067, 5 bytes before the 131072 mark, so each text straddles a 64 KiB boundary.
    const std::string padding(64 * 1024 - 3, ' ');
    for (const char* text : {"BASE.DCL", "s::StartUp", "a:\\\\ACAD.lsp", "doc.lsp", "acadiso", "AcadApp"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(MayMatch(text));
        // Across the boundary of two blocks, however the file comes.
        EXPECT_TRUE(MayMatch(padding + text));
        EXPECT_TRUE(MayMatch(padding + padding + "(" + text));
    }
}

TEST(FamilyRules, LongAndAwkwardTextsDoNotMatch) {
    const std::vector<std::string> texts = {
        "",
        "(((((",
        ")))))",
        "\"unterminated (defun s::startup",
        ";| (defun s::startup",
        std::string(100000, '('),
        std::string(300000, 'x'),
        "(defun s::startup" + std::string(70000, ' '),
    };
    // Deep parentheses, a 300000-character symbol, unclosed strings and block comments, and a
    // start-up name followed by 70000 spaces must each end with no match.
    for (const std::string& text : texts) EXPECT_FALSE(Match(text).Found);
}

// ---------------------------------------------------------------------------
// The samples of the family, when present.

TEST(FamilyRules, SamplesAreCaught) {
    using vantrel::testing::Sample;
    using vantrel::testing::SamplesDir;
#ifdef _WIN32
    GTEST_SKIP() << "the samples are decompressed with gzip, which Windows lacks; the POSIX run covers them";
#endif
    const std::filesystem::path dir = SamplesDir();
    // Only the first sample is checked; its absence means the samples folder was not provided.
    if (!std::filesystem::exists(dir / "s01-acad.lsp.gz")) GTEST_SKIP() << "no samples in " << dir;
    struct TSample {
        const char* File;
        const char* Rule;
    } samples[] = {
        {"s01-acad.lsp.gz", "startup-load-line-writer"},    {"s02-acad.lsp.gz", "startup-load-line-writer"},
        {"s03-acaddoc.lsp.gz", "startup-base-dcl-copy"},    {"s04-acad.lsp.gz", "startup-base-dcl-copy"},
        {"s05-acad.lsp.gz", "startup-base-dcl-copy"},       {"s06-acad.lsp.gz", "startup-base-dcl-copy"},
        {"s07-acad.lsp.gz", "startup-base-dcl-copy"},       {"s08-acad.lsp.gz", "drive-a-acad-copy"},
        {"s09-acaddoc.lsp.gz", "startup-mnl-doc-appender"},
    };
    vantrel::testing::TempTree tree;
    for (const TSample& sample : samples) {
        SCOPED_TRACE(sample.File);
        const std::string virus = Sample(dir / sample.File, tree);
        TFamilyMatch alone = Match(virus);
        EXPECT_TRUE(alone.Found);
        EXPECT_EQ(alone.Rule, sample.Rule);
        EXPECT_EQ(alone.StartLine, 1);
        EXPECT_EQ(alone.KeptNonBlankLines, 0) << "the whole file is virus code";
        for (const TUserBlock& user : kUserBlocks) {
            SCOPED_TRACE(user.File);
            const std::string userCode = ReadFile(kFixtures / user.File);
            TFamilyMatch after = Match(userCode + virus);
            EXPECT_TRUE(after.Found);
            EXPECT_EQ(after.Rule, sample.Rule);
            // After either user block, the sample must start on the line after it and keep exactly
            // its code lines, as the fixtures do.
            EXPECT_EQ(after.StartLine, user.Lines + 1);
            EXPECT_EQ(after.KeptNonBlankLines, user.CodeLines);
        }
    }
}

TEST(Sha256, VectorsWholeAndInPieces) {
    struct TVector {
        std::string Input;
        const char* Digest;
    } vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Lengths around the padding boundary: 55, 56 and 64 bytes.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const TVector& v : vectors) {
        SCOPED_TRACE(v.Input.substr(0, 20));
        // The one-call function is checked first, then the incremental hasher below against the
        // same digest.
        EXPECT_EQ(Sha256Hex(v.Input), v.Digest);
        // The same digest when the input comes in pieces of 1, 63, 65 and 200
        // bytes, with the processor's SHA instructions (where it has them) and
        // with the plain code.
        for (bool portable : {false, true}) {
            // Pieces of 1, 63, 65 and 200 bytes meet the 64-byte block edge in different places:
            // inside a block, one short, one over, and spanning several blocks.
            for (std::size_t piece : {1, 63, 65, 200}) {
                TSha256 hash(portable);
                for (std::size_t at = 0; at < v.Input.size(); at += piece)
                    hash.Add(v.Input.data() + at, std::min(piece, v.Input.size() - at));
                EXPECT_EQ(hash.HexDigest(), v.Digest)
                    << "pieces of " << piece << (portable ? ", plain code" : "");
            }
        }
    }
}

// The two ways of hashing agree on every length around the block size and on
// bytes of every value.
TEST(Sha256, ProcessorInstructionsAgreeWithThePlainCode) {
    // Without the processor's SHA instructions, both hashers would run the plain code and the
    // comparison would show nothing.
    if (!TSha256::HasShaInstructions()) GTEST_SKIP() << "this processor has no SHA instructions";
    std::string bytes;
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < 70000; ++i) {
        // A fixed linear congruential step gives the same bytes on every run. The top 8 bits of
        // each state become one byte.
        seed = seed * 1103515245u + 12345u;
        bytes += static_cast<char>(seed >> 24);
    }
    // The lengths lie on both sides of 64-byte multiples, plus larger inputs that run through many
    // blocks.
    for (std::size_t length : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 1000, 4096, 65536, 70000}) {
        // The default constructor is the fast one, and passing true asks for the plain code.
        TSha256 fast, plain(true);
        fast.Add(bytes.data(), length);
        plain.Add(bytes.data(), length);
        EXPECT_EQ(fast.HexDigest(), plain.HexDigest()) << length << " bytes";
    }
}
