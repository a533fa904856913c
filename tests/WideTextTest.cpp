// UTF-8 / UTF-16 conversion at the Windows boundary, and long paths.
#include "base/WideText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

struct TRoundTrip {
    const char* What;
    std::u16string Wide;
    std::string Utf8;
};

// Each row converts both ways: UTF-16 -> UTF-8 gives Utf8, and back gives Wide.
TEST(WideText, ConvertsBothWaysExactly) {
    const std::vector<TRoundTrip> rows = {
        {"empty", u"", ""},
        {"ASCII", u"ACAD.LSP", "ACAD.LSP"},
        {"two-byte", u"caf\u00e9", "caf\xc3\xa9"},
        {"Chinese", u"\u56fe\u7eb8.lsp", "\xe5\x9b\xbe\xe7\xba\xb8.lsp"},
        {"pair -> 4 bytes", u"\U0001F600", "\xf0\x9f\x98\x80"},
        {"highest code point", u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
        {"lone high surrogate", std::u16string(1, char16_t(0xD800)) + u"x", "\xed\xa0\x80x"},
        {"lone low surrogate", u"a" + std::u16string(1, char16_t(0xDFFF)), "a\xed\xbf\xbf"},
        {"low before high", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xed\xb0\x80\xed\xa0\x80"},
        {"high at the end", u"x" + std::u16string(1, char16_t(0xDBFF)), "x\xed\xaf\xbf"},
        {"NUL unit", std::u16string(1, u'\0'), std::string(1, '\0')},
    };
    for (const TRoundTrip& row : rows) {
        SCOPED_TRACE(row.What);
        EXPECT_EQ(Utf16ToUtf8(row.Wide), row.Utf8);
        const std::optional<std::u16string> back = Utf8ToUtf16(row.Utf8);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, row.Wide);
    }
}

// Byte strings that encode no code point are refused, never guessed at: a
// guessed name could reach another file.
TEST(WideText, RefusesBytesThatAreNotUtf8) {
    const std::vector<std::string> rows = {
        "\x80",                      // stray continuation byte
        "a\xbf",                     // stray continuation byte after ASCII
        "\xc3",                      // cut two-byte sequence
        "\xe5\x9b",                  // cut three-byte sequence
        "\xc0\xaf",                  // overlong "/"
        "\xc1\xbf",                  // overlong
        "\xe0\x80\xaf",              // overlong three-byte
        "\xf0\x80\x80\xaf",          // overlong four-byte
        "\xf4\x90\x80\x80",          // above U+10FFFF
        "\xf5\x80\x80\x80",          // lead byte past F4
        "\xff",                      // never a UTF-8 byte
        "\xc3\x28",                  // lead followed by ASCII
        "\xed\xa0\x80\xed\xb0\x80",  // a surrogate pair spelt as two lone surrogates
    };
    for (const std::string& bytes : rows) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        EXPECT_FALSE(Utf8ToUtf16(bytes).has_value());
    }
}

TEST(WideText, LongPathPrefixesDriveAndSharePaths) {
    struct TRow {
        std::u16string In, Out;
    };
    const std::vector<TRow> rows = {
        {u"C:\\CAD\\a.lsp", u"\\\\?\\C:\\CAD\\a.lsp"},
        {u"c:\\", u"\\\\?\\c:\\"},
        {u"C:/CAD/Support/", u"\\\\?\\C:\\CAD\\Support\\"},
        {u"C:\\CAD\\\\x", u"\\\\?\\C:\\CAD\\x"},
        {u"\\\\srv\\share\\a.lsp", u"\\\\?\\UNC\\srv\\share\\a.lsp"},
        {u"//srv/share/a.lsp", u"\\\\?\\UNC\\srv\\share\\a.lsp"},
        {u"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},              // already long
        {u"\\\\?\\UNC\\srv\\s", u"\\\\?\\UNC\\srv\\s"},  // already long
        {u"\\\\.\\PhysicalDrive0", u"\\\\.\\PhysicalDrive0"},
        {u"C:relative", u"C:relative"},  // not a full path: unchanged
        {u"relative\\x", u"relative\\x"},
        {u"\\rooted", u"\\rooted"},
        {u"", u""},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(Utf16ToUtf8(row.In));
        EXPECT_EQ(Utf16ToUtf8(LongPath(row.In)), Utf16ToUtf8(row.Out));
    }
}

TEST(WideText, LongPathKeepsNamesBeyondMaxPath) {
    std::u16string path = u"C:\\";
    for (int i = 0; i < 40; ++i) path += u"folder\u56fe" + std::u16string(1, char16_t(0xD834)) + u"\\";
    path += u"a.lsp";
    ASSERT_GT(path.size(), 260u);
    EXPECT_EQ(LongPath(path), u"\\\\?\\" + path);
}

TEST(WideText, ShareServerIsTheFirstComponentOfAShare) {
    EXPECT_EQ(ShareServer("\\\\srv\\share\\a.lsp"), "\\\\srv");
    EXPECT_EQ(ShareServer("\\\\srv"), "\\\\srv");
    EXPECT_EQ(ShareServer("\\\\srv\\"), "\\\\srv");
    EXPECT_EQ(ShareServer("C:\\CAD\\a.lsp"), "");
    EXPECT_EQ(ShareServer("\\CAD\\a.lsp"), "");
    EXPECT_EQ(ShareServer("/home/cad/a.lsp"), "");
    // Long-path forms name the same places: a share's server, or this machine.
    EXPECT_EQ(ShareServer("\\\\?\\UNC\\srv\\share\\a.lsp"), "\\\\srv");
    EXPECT_EQ(ShareServer("\\\\?\\unc\\srv"), "\\\\srv");
    EXPECT_EQ(ShareServer("\\\\.\\UNC\\srv\\share"), "\\\\srv");
    EXPECT_EQ(ShareServer("\\\\?\\C:\\CAD\\a.lsp"), "");
    EXPECT_EQ(ShareServer("\\\\.\\C:\\CAD"), "");
}

}  // namespace
}  // namespace vantrel
