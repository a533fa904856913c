// The unified diff of a repair.
#include "Diff.h"

#include "ScanLog.h"

#include <algorithm>
#include <vector>

namespace vantrel::cli {

namespace {

constexpr std::size_t kContext = 3;
// How far ahead a line that went missing is looked for: repairs only remove
// lines, so the next kept line is found right after the removed ones.
constexpr std::size_t kLookAhead = 256;

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t lf = text.find('\n', begin);
        std::size_t end = lf == std::string::npos ? text.size() : lf;
        std::size_t textEnd = end > begin && text[end - 1] == '\r' ? end - 1 : end;
        lines.push_back(text.substr(begin, textEnd - begin));
        begin = lf == std::string::npos ? text.size() : lf + 1;
    }
    return lines;
}

// A line shown safely: tabs kept, everything EscapePath escapes escaped.
std::string Shown(const std::string& line) {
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

struct TEdit {
    char Kind;         // ' ', '-', '+'
    std::size_t Line;  // index in before (' ', '-') or after ('+')
};

}  // namespace

std::string UnifiedDiff(const std::string& path, const std::string& before, const std::string& after) {
    const std::vector<std::string> a = SplitLines(before), b = SplitLines(after);
    // Greedy alignment: a line that matches is kept; otherwise lines of
    // `before` are removed up to the next match within reach, or the line of
    // `after` is an addition.
    std::vector<TEdit> edits;
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            edits.push_back({' ', i++});
            ++j;
            continue;
        }
        std::size_t k = i;
        if (j < b.size())
            while (k < a.size() && k < i + kLookAhead && a[k] != b[j]) ++k;
        if (j < b.size() && (k == a.size() || k == i + kLookAhead)) {
            edits.push_back({'+', j++});
            continue;
        }
        for (; i < k || (j == b.size() && i < a.size()); ++i) edits.push_back({'-', i});
    }

    std::string out;
    bool changed = std::any_of(edits.begin(), edits.end(), [](const TEdit& e) { return e.Kind != ' '; });
    if (!changed) return out;
    out = "--- " + EscapePath(path) + "\n+++ " + EscapePath(path) + "\n";
    // Hunks: changes with up to kContext lines around them, merged where they touch.
    std::size_t pos = 0;
    while (pos < edits.size()) {
        while (pos < edits.size() && edits[pos].Kind == ' ') ++pos;
        if (pos == edits.size()) break;
        std::size_t start = pos >= kContext ? pos - kContext : 0;
        std::size_t end = pos;
        // Extend while the next change is within 2 * kContext unchanged lines.
        for (;;) {
            while (end < edits.size() && edits[end].Kind != ' ') ++end;
            std::size_t next = end;
            while (next < edits.size() && edits[next].Kind == ' ' && next - end < 2 * kContext + 1) ++next;
            if (next < edits.size() && edits[next].Kind != ' ' && next - end <= 2 * kContext) {
                end = next;
                continue;
            }
            end = std::min(edits.size(), end + kContext);
            break;
        }
        // Line numbers of the hunk's first lines, and its lengths.
        std::size_t aStart = 0, bStart = 0, aCount = 0, bCount = 0;
        {
            std::size_t ai = 0, bi = 0;
            for (std::size_t e = 0; e < start; ++e) {
                if (edits[e].Kind != '+') ++ai;
                if (edits[e].Kind != '-') ++bi;
            }
            aStart = ai;
            bStart = bi;
        }
        for (std::size_t e = start; e < end; ++e) {
            if (edits[e].Kind != '+') ++aCount;
            if (edits[e].Kind != '-') ++bCount;
        }
        // An empty side is numbered by the line before it, as diff(1) does.
        out += "@@ -" + std::to_string(aCount ? aStart + 1 : aStart) + "," + std::to_string(aCount) + " +" +
               std::to_string(bCount ? bStart + 1 : bStart) + "," + std::to_string(bCount) + " @@\n";
        for (std::size_t e = start; e < end; ++e) {
            const TEdit& edit = edits[e];
            out += edit.Kind;
            out += Shown(edit.Kind == '+' ? b[edit.Line] : a[edit.Line]);
            out += '\n';
        }
        pos = end;
    }
    return out;
}

}  // namespace vantrel::cli
