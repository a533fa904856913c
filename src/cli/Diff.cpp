// The unified diff of a repair.
#include "Diff.h"

#include "base/Text.h"
#include "scan/ScanLog.h"

namespace vantrel::cli {

namespace {

// A line shown safely: tabs kept, everything EscapePath escapes escaped.
std::string Shown(const std::string& line) {
    // Each piece between tabs is escaped on its own and the tabs are put back, so "a\tb" keeps its
    // TAB.
    std::string out;
    std::size_t begin = 0;
    for (;;) {
        std::size_t tab = line.find('\t', begin);
        out += EscapePath(line.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
        if (tab == std::string::npos) return out;
        out += '\t';
        begin = tab + 1;
    }
}

}  // namespace

std::string UnifiedDiff(const std::string& path, const TRepairDiff& diff) {
    if (diff.Empty()) return {};
    std::string out = "--- " + EscapePath(path) + "\n+++ " + EscapePath(path) + "\n";
    for (const TDiffHunk& hunk : diff.Hunks) {
        // An empty side is numbered by the line before it, as diff(1) does.
        const auto start = [](std::int64_t first, std::int64_t count) {
            return std::to_string(count ? first : first - 1) + "," + std::to_string(count);
        };
        out += "@@ -" + start(hunk.OldStart, hunk.OldCount) + " +" + start(hunk.NewStart, hunk.NewCount) +
               " @@\n";
        for (const TDiffLine& line : hunk.Lines) {
            // A line is either removed or context; the diff has no added lines.
            out += line.Removed ? '-' : ' ';
            out += Shown(line.Text);
            // A cut line says how many of its bytes were left out.
            if (line.BytesLeftOut)
                out += " " + TrFormat("... %s more bytes not shown", {std::to_string(line.BytesLeftOut)});
            out += '\n';
        }
        if (hunk.LinesLeftOut)
            out += TrFormat("... %s more lines not shown", {std::to_string(hunk.LinesLeftOut)}) + "\n";
    }
    if (diff.HunksLeftOut)
        out += TrFormat("... %s more hunks not shown", {std::to_string(diff.HunksLeftOut)}) + "\n";
    return out;
}

}  // namespace vantrel::cli
