// The standard texts of scan events: what a printed path may hold.
#include "scan/ScanLog.h"

#include <gtest/gtest.h>

#include <string>

using namespace vantrel;

// Escaped bytes are shown as \x with two uppercase hex digits, each byte of a sequence separately.
// Newline, carriage return and tab get their own escapes. C1 controls (U+0080 to U+009F) and the
// bidirectional controls U+202A to U+202E and U+2066 to U+2069 are escaped, while their neighbours
// stay text.
TEST(ScanLog, EscapePathLeavesNothingATerminalActsOnOrThatReordersTheLine) {
    struct Case {
        const char* what;
        std::string path, shown;
    };
    // In the CSI case the literal is split after \x9b because the digit 2 would otherwise extend
    // the hex escape.
    const Case cases[] = {
        {"plain text and the backslash", "/cad/a\\b.lsp", "/cad/a\\b.lsp"},
        {"Chinese and other valid UTF-8", "/图纸/é€😀.lsp", "/图纸/é€😀.lsp"},
        {"C0 controls and DEL", "a\nb\rc\td\x1b[2Je\x7f", "a\\nb\\rc\\td\\x1B[2Je\\x7F"},
        {"bytes that are not UTF-8", "a\xff\xc2", "a\\xFF\\xC2"},
        {"the first C1 control (U+0080)", "a\xc2\x80z", "a\\xC2\\x80z"},
        {"NEL (U+0085)", "a\xc2\x85z", "a\\xC2\\x85z"},
        {"CSI (U+009B) before a terminal command",
         "a\xc2\x9b"
         "2Jz",
         "a\\xC2\\x9B2Jz"},
        {"the last C1 control (U+009F)", "a\xc2\x9fz", "a\\xC2\\x9Fz"},
        {"no-break space (U+00A0) is text", "a\xc2\xa0z", "a\xc2\xa0z"},
        {"LRE (U+202A)", "a\xe2\x80\xaaz", "a\\xE2\\x80\\xAAz"},
        {"RLO (U+202E), the override that reverses a name", "invoice\xe2\x80\xaetxt.lsp",
         "invoice\\xE2\\x80\\xAEtxt.lsp"},
        {"LRI (U+2066)", "a\xe2\x81\xa6z", "a\\xE2\\x81\\xA6z"},
        {"PDI (U+2069)", "a\xe2\x81\xa9z", "a\\xE2\\x81\\xA9z"},
        {"neighbours of the bidirectional controls are text",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EscapePath(c.path), c.shown);
    }
}

// LogLine puts the kLogCleaned text before the path and escapes the path in the same way
// EscapePath does.
TEST(ScanLog, LogLinesEscapeTheirPaths) {
    TScanEvent event{};
    event.Action = TScanAction::Cleaned;
    event.Path =
        "/cad/\xe2\x80\xae"
        "psl.lsp\xc2\x9b";
    EXPECT_EQ(LogLine(event), std::string(kLogCleaned) + "/cad/\\xE2\\x80\\xAEpsl.lsp\\xC2\\x9B");
}
