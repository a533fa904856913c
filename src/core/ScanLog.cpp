// The standard texts of scan events.
#include "ScanLog.h"

namespace vantrel {

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 when there is none.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

bool IsFinding(TScanAction action) {
    return action == TScanAction::Deleted || action == TScanAction::DeleteFailed || action == TScanAction::Cleaned ||
           action == TScanAction::WouldDelete || action == TScanAction::WouldClean;
}

std::string EscapePath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size();) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (c >= 0x80) {
            if (std::size_t length = Utf8Length(path, i)) {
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
    const char* text = "";
    switch (event.Action) {
    case TScanAction::Checking: text = kLogChecking; break;
    case TScanAction::Deleted: text = kLogDeleted; break;
    case TScanAction::DeleteFailed: text = kLogDeleteFailed; break;
    case TScanAction::Cleaned: text = kLogCleaned; break;
    case TScanAction::TempRemoved: text = kLogTempRemoved; break;
    case TScanAction::WouldDelete: text = kLogWouldDelete; break;
    case TScanAction::WouldClean: text = kLogWouldClean; break;
    }
    return text + EscapePath(event.Path);
}

}  // namespace vantrel
