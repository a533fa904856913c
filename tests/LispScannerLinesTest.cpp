// The line reader of the LISP scanner and the markers, the reader fed through
// inputs that hand out a few bytes per read so that every block boundary shows.
#include "ChunkedInput.h"
#include "lisp/LispLines.h"
#include "lisp/LispMarkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace vantrel;

namespace {

// Collects the bytes the reader passes on for a line, so that the untrimmed copy can be compared.
// ReadAll clears it after each line.
class TStringSink : public TByteSink {
public:
    void Put(const char* data, std::size_t size) override { Bytes.append(data, size); }
    std::string Bytes;
};

// One line as the reader reports it. Begin is the byte offset of the line's start and Next that of
// the following line, so the span includes the line end. For example, "cd\r\n" at offset 3 gives
// 3..7.
struct TLineRow {
    std::string Trimmed;  // "<too long>" for a line that can match nothing
    std::uint64_t Begin, Next;
    std::string Copied;  // the untrimmed bytes passed to the sink
    bool operator==(const TLineRow&) const = default;
};

// Used by gtest in failure messages, so a differing row shows its offsets and both texts.
std::ostream& operator<<(std::ostream& out, const TLineRow& row) {
    return out << "{\"" << row.Trimmed << "\" " << row.Begin << ".." << row.Next << " \"" << row.Copied
               << "\"}";
}

// Reads with `lent` bytes lent in place first, the rest read into the reader's buffer.
std::vector<TLineRow> ReadAll(const std::string& bytes, std::size_t chunk, std::size_t matchLength = 16,
                              std::size_t lent = 0) {
    // The first `lent` bytes are handed to the reader in place, and the rest come in reads of at
    // most `chunk` bytes. One input thus reaches both the borrowed path and the buffered path of
    // the reader.
    TChunkedInput input(bytes, chunk, lent);
    TLineReader reader(input, matchLength);
    std::vector<TLineRow> rows;
    TTextLine line;
    TStringSink sink;
    // The same sink goes to every call, so each row's Copied holds just that line's bytes. As the
    // cases show, these bytes exclude the line end and any lone CRs.
    while (reader.Next(line, &sink)) {
        rows.push_back(
            {line.TooLong ? "<too long>" : std::string(line.Trimmed), line.Begin, line.Next, sink.Bytes});
        sink.Bytes.clear();
    }
    return rows;
}

}  // namespace

TEST(LispLineReader, SplitsTrimsAndLocatesLines) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<TLineRow> lines;
    };
    // Forty bytes exceed the match length of 16 that ReadAll defaults to, so this line is reported
    // too long but is still copied whole.
    const std::string longLine(40, 'x');
    const Case cases[] = {
        {"empty file", "", {}},
        {"LF and CR LF end lines",
         "ab\ncd\r\nef",
         {{"ab", 0, 3, "ab"}, {"cd", 3, 7, "cd"}, {"ef", 7, 9, "ef"}}},
        {"a final line end adds no line", "ab\n", {{"ab", 0, 3, "ab"}}},
        {"empty lines", "\n\r\n\n", {{"", 0, 1, ""}, {"", 1, 3, ""}, {"", 3, 4, ""}}},
        {"a lone CR is dropped, not a line end", "a\rb\n\rc", {{"ab", 0, 4, "ab"}, {"c", 4, 6, "c"}}},
        {"a CR before the end of the file", "ab\n\r", {{"ab", 0, 3, "ab"}, {"", 3, 4, ""}}},
        {"Ctrl-Z ends the text",
         "ab\ncd\x1a"
         "ef\ngh\n",
         {{"ab", 0, 3, "ab"}, {"cd", 3, 5, "cd"}}},
        {"Ctrl-Z at the start of a line", "ab\n\x1a\n", {{"ab", 0, 3, "ab"}}},
        {"Ctrl-Z first",
         "\x1a"
         "ab\n",
         {}},
        {"NUL stays in the line, trimmed at the ends", "\0a\0b\0\n"s, {{"a\0b"s, 0, 6, "\0a\0b\0"s}}},
        {"blanks and tabs trimmed, kept in the copy", " \t a b \t\r\n", {{"a b", 0, 10, " \t a b \t"}}},
        {"a line longer than the match length",
         longLine + "\nab",
         {{"<too long>", 0, 41, longLine}, {"ab", 41, 43, "ab"}}},
        {"exactly the match length",
         std::string(16, 'y') + "\n",
         {{std::string(16, 'y'), 0, 17, std::string(16, 'y')}}},
        {"long runs of blanks around a short text",
         std::string(30, ' ') + "ab" + std::string(30, '\t') + "\n",
         {{"ab", 0, 63, std::string(30, ' ') + "ab" + std::string(30, '\t')}}},
        {"blanks past the match length, then text",
         "ab" + std::string(20, ' ') + "c\n",
         {{"<too long>", 0, 24, "ab" + std::string(20, ' ') + "c"}}},
        {"CRs do not count towards the length", "a" + std::string(30, '\r') + "b\n", {{"ab", 0, 33, "ab"}}},
    };
    for (const Case& c : cases) {
        // Chunks of 1, 2 and 3 bytes put a read boundary at every position, including between a CR
        // and its LF, while a 1 MiB chunk reads each case at once. The expected rows must not
        // change with the chunk size or the lent count.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1} << 20})
            for (std::size_t lent : {std::size_t{0}, c.bytes.size() / 2, c.bytes.size()}) {
                SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk) + ", " +
                             std::to_string(lent) + " bytes lent");
                EXPECT_EQ(ReadAll(c.bytes, chunk, 16, lent), c.lines);
            }
    }
}

TEST(LispLineReader, StreamsALineFarLongerThanItsBuffer) {
    // 5 MB in one line: copied whole, flagged too long, and the next line still found.
    std::string big(5 << 20, 'z');
    // A lone CR in the middle of the long line is dropped from the copy, as in the short cases, so
    // expectedCopy erases the same byte.
    big[123456] = '\r';
    std::string expectedCopy = big;
    expectedCopy.erase(123456, 1);
    const std::string bytes = big + "\n(setq flagx t)";
    for (std::size_t lent : {std::size_t{0}, bytes.size()}) {
        SCOPED_TRACE(std::to_string(lent) + " bytes lent");
        // With the match length set to the longest marker, a 5 MiB line far beyond one 1 MiB read
        // must stream through the sink in pieces instead of being held.
        std::vector<TLineRow> rows = ReadAll(bytes, 1 << 20, LongestMarkerLength(), lent);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].Trimmed, "<too long>");
        EXPECT_TRUE(rows[0].Copied == expectedCopy);
        // The second line starts right after the LF at offset big.size(). Its 14 bytes end at
        // big.size() + 15, and there is no line end.
        EXPECT_EQ(rows[1], (TLineRow{"(setq flagx t)", big.size() + 1, big.size() + 15, "(setq flagx t)"}));
    }
}

TEST(LispMarkers, MatchExactlyAndCaseSensitively) {
    EXPECT_TRUE(IsStartMarker("(setq flagx t)"));
    EXPECT_TRUE(IsStartMarker(";z"));
    EXPECT_TRUE(
        IsStartMarker("10:21 2006-5-8(defun s::startup (/ old_cmd path dwgpath mnlpath apppath oldacad"));
    EXPECT_FALSE(IsStartMarker("(SETQ FLAGX T)"));
    EXPECT_FALSE(IsStartMarker(";Z"));
    EXPECT_FALSE(IsStartMarker(""));
    EXPECT_TRUE(IsBodyMarker("newacad nowdwg lspbj\twjm wjm1 wjqm wjqm1 wz ns1 ns2"));
    // The body marker needs a TAB between these two words. The same text with a blank is rejected,
    // so markers are compared byte for byte.
    EXPECT_FALSE(IsBodyMarker("newacad nowdwg lspbj wjm wjm1 wjqm wjqm1 wz ns1 ns2"));  // a blank, not a TAB
    EXPECT_TRUE(IsBodyMarker("(setq bz \"(setq flagx t)\")"));
    // An empty line counts as both a body marker and an end marker, but never as a start marker.
    EXPECT_TRUE(IsBodyMarker(""));
    EXPECT_FALSE(IsBodyMarker(")"));
    EXPECT_TRUE(IsEndMarker(")"));
    EXPECT_TRUE(IsEndMarker(""));
    EXPECT_TRUE(IsEndMarker("(setvar \"cmdecho\" 0)"));
    EXPECT_FALSE(IsEndMarker("))"));
    EXPECT_TRUE(IsCopyLine(kCopyLine));
    // The reader's match length comes from LongestMarkerLength, which equals the copy line's
    // length. Any longer line can then be flagged too long without its text being kept.
    EXPECT_EQ(LongestMarkerLength(), kCopyLine.size());
}
