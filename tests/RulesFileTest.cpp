// The rules texts an administrator adds: what they read into, the line and
// column of every fault, and the compiled files they add found beside the
// built-in ones (FamilyRulesTest shows they cannot hide those).
#include "FamilyRules.h"
#include "RulesFile.h"
#include "Sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <span>
#include <string>
#include <vector>

using namespace vantrel;

namespace {

class TStringInput : public TInputFile {
public:
    explicit TStringInput(std::string_view text) : Text_(text) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        ++Reads;
        std::size_t count = std::min(size, Text_.size() - Pos_);
        std::memcpy(buffer, Text_.data() + Pos_, count);
        Pos_ += count;
        return count;
    }
    void Close() override {}
    int Reads = 0;

private:
    std::string_view Text_;
    std::size_t Pos_ = 0;
};

const TKnownCompiledFile* Match(const std::string& bytes, std::span<const TKnownCompiledFile> more) {
    TStringInput input(bytes);
    return MatchKnownCompiledFile(input, bytes.size(), more);
}

// A compiled file no built-in rule knows: its header, then bytes of its own.
const std::string kNewCompiled = "FAS4-FILE ; Do not change it!\r\n1\r\n" + std::string(700, 'q') + "\r\n";

TEST(RulesFile, ReadsEveryKindWithCommentsBlanksAndLineEnds) {
    const std::string sha = Sha256Hex(kNewCompiled);
    std::string upperSha = sha;
    std::transform(upperSha.begin(), upperSha.end(), upperSha.begin(), ::toupper);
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
    TAddedRules moved = std::move(rules);
    EXPECT_EQ(moved.LoaderNames, (std::vector<std::string>{"acadx", "acady"}));
    EXPECT_EQ(moved.CompiledFiles[0].Name, "new-fas");
    EXPECT_EQ(moved.CompiledFiles[0].Sha256, sha);
}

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
        {"\n\n\n" + std::string(kMaxRulesLineBytes + 1, '#') + "\n", 4,
         static_cast<std::int64_t>(kMaxRulesLineBytes) + 1, "line longer than"},
        {std::string(kMaxRulesTextBytes + 1, '\n'), 1, 1, "larger than"},
    };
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
    for (std::size_t i = 0; i <= kMaxAddedRules; ++i) names += "loader-name n" + std::to_string(i) + "\n";
    TAddedRules rules;
    try {
        ReadRulesText(names, rules);
        ADD_FAILURE() << "not refused";
    } catch (const ERulesText& error) {
        EXPECT_EQ(error.Line, static_cast<std::int64_t>(kMaxAddedRules) + 1);
        EXPECT_EQ(rules.LoaderNames.size(), kMaxAddedRules);
    }
}

TEST(RulesFile, AddedCompiledFilesAreFoundBesideTheBuiltInOnes) {
    TAddedRules rules;
    const std::string fromHeader = kNewCompiled.substr(0, kNewCompiled.size() - 2);
    ReadRulesText("compiled-file new-fas " + std::to_string(kNewCompiled.size()) + " " +
                      Sha256Hex(kNewCompiled) + "\ncompiled-from-header new-content " +
                      std::to_string(fromHeader.size()) + " " + Sha256Hex(fromHeader) + "\n",
                  rules);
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
        EXPECT_EQ(Match(c.Bytes, {}), nullptr) << "the built-in rules know no such file";
        EXPECT_EQ(Match(c.Bytes, more), c.Known);
    }
    // Only the sizes the added files can have are candidates: a whole-file
    // pair adds its size alone, a from-the-header pair its size and the lead-ins.
    TAddedRules wholeOnly;
    ReadRulesText("compiled-file w 50000 " + std::string(64, 'a') + "\n", wholeOnly);
    for (std::uint64_t size :
         {std::uint64_t{9}, std::uint64_t{100}, std::uint64_t{49999}, std::uint64_t{50001}}) {
        EXPECT_FALSE(IsCompiledCandidateSize(size, wholeOnly.CompiledFiles)) << size;
        const std::string bytes(size, 'x');
        TStringInput input(bytes);
        EXPECT_EQ(MatchKnownCompiledFile(input, size, wholeOnly.CompiledFiles), nullptr);
        EXPECT_EQ(input.Reads, 0) << "a size no known file can have is never read: " << size;
    }
    EXPECT_TRUE(IsCompiledCandidateSize(50000, wholeOnly.CompiledFiles));
    TAddedRules headerOnly;
    ReadRulesText("compiled-from-header h 50000 " + std::string(64, 'a') + "\n", headerOnly);
    EXPECT_FALSE(IsCompiledCandidateSize(49999, headerOnly.CompiledFiles));
    EXPECT_TRUE(IsCompiledCandidateSize(50000, headerOnly.CompiledFiles));
    EXPECT_TRUE(IsCompiledCandidateSize(50000 + kMaxCompiledLeadIn, headerOnly.CompiledFiles));
    EXPECT_FALSE(IsCompiledCandidateSize(50001 + kMaxCompiledLeadIn, headerOnly.CompiledFiles));
}

}  // namespace
