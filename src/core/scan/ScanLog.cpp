// The standard texts of scan events.
#include "scan/ScanLog.h"

#include "base/WideText.h"

#include <algorithm>

namespace vantrel {

bool IsFinding(TScanAction action) {
    return action == TScanAction::Deleted || action == TScanAction::DeleteFailed ||
           action == TScanAction::Cleaned || action == TScanAction::WouldDelete ||
           action == TScanAction::WouldClean;
}

bool IsLeftAlone(TScanAction action) {
    return action == TScanAction::ChangedDuringRepair || action == TScanAction::InUse;
}

std::string BackupNoteLine(const TScanEvent& event) {
    // There is no note when there is no backup or it has the usual name: 'a.lsp' with backup
    // 'a.lsp.VIR.$$$' gives an empty string.
    if (event.BackupPath.empty() || event.BackupPath == event.Path + kBackupSuffix) return {};
    return kLogBackupRenamed + EscapePath(event.BackupPath);
}

namespace {

// Valid UTF-8 that a terminal still acts on, or that reorders what follows
// it on the line: the C1 controls (U+0080-U+009F, which some terminals take
// as CSI or OSC) and the bidirectional embeddings, overrides and isolates
// (U+202A-U+202E, U+2066-U+2069).
bool IsHiddenControl(const std::string& text, std::size_t i, std::size_t length) {
    // The caller passes a sequence of `length` bytes at i. Two-byte C2 80 to C2 9F are U+0080 to
    // U+009F; three-byte E2 80 AA-AE are U+202A to U+202E, and E2 81 A6-A9 are U+2066 to U+2069.
    // So U+202E, which is E2 80 AE, is caught.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (length == 2) return byte(0) == 0xC2 && byte(1) <= 0x9F;
    if (length != 3 || byte(0) != 0xE2) return false;
    if (byte(1) == 0x80) return byte(2) >= 0xAA && byte(2) <= 0xAE;
    return byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9;
}

}  // namespace

std::string EscapePath(const std::string& path) {
    std::string out;
    AppendEscapedPath(out, path);
    return out;
}

void AppendEscapedPath(std::string& out, const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    // Most bytes are copied as they are, so the path's size is reserved.
    out.reserve(out.size() + path.size());
    for (std::size_t i = 0; i < path.size();) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        // The range test works whether char is signed or unsigned: bytes from 0x80 on fail it
        // either way.
        if (c >= 0x20 && c < 0x7F) {
            // A run of printable ASCII, most of a path, goes over in one piece.
            std::size_t end = i + 1;
            while (end < path.size() && path[end] >= 0x20 && path[end] < 0x7F) ++end;
            out.append(path, i, end - i);
            i = end;
        } else if (c >= 0x80) {
            // A length of 0 is taken here as no valid sequence, and the loop below escapes that
            // one byte.
            std::size_t length = Utf8SequenceLength(path, i);
            if (length && !IsHiddenControl(path, i, length)) {
                out.append(path, i, length);
                i += length;
                continue;
            }
            // Each byte of the sequence, or the one byte that starts none.
            for (std::size_t end = i + std::max<std::size_t>(length, 1); i < end; ++i) {
                const unsigned char b = static_cast<unsigned char>(path[i]);
                // For example, a stray byte 0xC2 becomes the four characters \xC2.
                out.append("\\x").append(1, kHex[b >> 4]).append(1, kHex[b & 15]);
            }
        } else {
            // Bytes below 0x20 and DEL (0x7F) land here: ESC becomes \x1B.
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else
                out.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
            ++i;
        }
    }
}

std::string WalkErrorLine(const std::string& path, const std::string& reason) {
    // The reason is escaped too, so a line break inside it cannot split the log line.
    return kLogUnreadable + EscapePath(path) + ": " + EscapePath(reason);
}

std::string LogLine(const TScanEvent& event) {
    std::string line;
    AppendLogLine(line, event);
    return line;
}

void AppendLogLine(std::string& out, const TScanEvent& event) {
    const char* text = "";
    // An Action outside the listed enumerators leaves text empty, so only the path is written.
    switch (event.Action) {
        case TScanAction::Checking: text = kLogChecking; break;
        case TScanAction::Deleted: text = kLogDeleted; break;
        case TScanAction::DeleteFailed: text = kLogDeleteFailed; break;
        case TScanAction::Cleaned: text = kLogCleaned; break;
        case TScanAction::TempRemoved: text = kLogTempRemoved; break;
        case TScanAction::WouldDelete: text = kLogWouldDelete; break;
        case TScanAction::WouldClean: text = kLogWouldClean; break;
        case TScanAction::ChangedDuringRepair: text = kLogChangedDuringRepair; break;
        case TScanAction::InUse: text = kLogInUse; break;
    }
    // The line is appended after whatever out already holds; LogLine passes an empty string.
    out += text;
    AppendEscapedPath(out, event.Path);
}

}  // namespace vantrel
