// The standard texts of scan events.
#include "ScanLog.h"

#include "WideText.h"

namespace vantrel {

// A failed delete and the dry-run actions count as findings too.
bool IsFinding(TScanAction action) {
    return action == TScanAction::Deleted || action == TScanAction::DeleteFailed ||
           action == TScanAction::Cleaned || action == TScanAction::WouldDelete ||
           action == TScanAction::WouldClean;
}

bool IsLeftAlone(TScanAction action) {
    return action == TScanAction::ChangedDuringRepair || action == TScanAction::InUse;
}

std::string BackupNoteLine(const TScanEvent& event) {
    // A note is written only when a backup exists under a name other than the path plus
    // kBackupSuffix.
    if (event.BackupPath.empty() || event.BackupPath == event.Path + kBackupSuffix) return {};
    return kLogBackupRenamed + EscapePath(event.BackupPath);
}

std::string EscapePath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size();) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        // Printable ASCII, the backslash included, is copied as it is; DEL (0x7F) falls to the
        // escape branch as \x7F.
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (c >= 0x80) {
            // When no valid sequence starts here (length 0), only this byte is escaped and the
            // next byte is tried again. For example, C3 28 gives "\xC3(".
            if (std::size_t length = Utf8SequenceLength(path, i)) {
                out.append(path, i, length);
                i += length;
                continue;
            }
            out.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
            ++i;
        } else {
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
    return out;
}

std::string LogLine(const TScanEvent& event) {
    // An action with no case leaves the text empty, and the line is the escaped path alone.
    const char* text = "";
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
    return text + EscapePath(event.Path);
}

}  // namespace vantrel
