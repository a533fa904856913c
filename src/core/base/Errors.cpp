// Messages of the errors that end a scan.
#include "base/Errors.h"

#include "base/Text.h"

namespace vantrel {

std::string InOutErrorMessage(int code) {
    switch (code) {
        case 2: return Tr("File not found");
        // The table codes have fixed messages; any other code becomes "I/O error" followed by its
        // number.
        case 3: return Tr("Invalid filename");
        case 4: return Tr("Too many open files");
        case 5: return Tr("File access denied");
        case 19: return Tr("Disk write-protected");
        case 100: return Tr("Read beyond end of file");
        case 101: return Tr("Disk full");
        case 106: return Tr("Invalid numeric input");
        default: return TrFormat("I/O error %s", {std::to_string(code)});
    }
}

bool IsTableMessage(int code) {
    // Code 19 has its own message but is not listed here, so a front end still shows the system's
    // text beside it.
    switch (code) {
        case 2:
        case 3:
        case 4:
        case 5:
        case 100:
        case 101:
        case 106: return true;
        default: return false;
    }
}

EInOutError::EInOutError(int code, std::string path, int sysError)
    : EScanError(InOutErrorMessage(code)), Code(code), Path(std::move(path)), SysError(sysError) {}

namespace {
// Drops trailing bytes up to ' ' and full stops. For example, "Permission denied.\n" becomes
// "Permission denied"; bytes 0x80 and above stay, since the test is unsigned.
std::string TrimReason(std::string reason) {
    while (!reason.empty()) {
        unsigned char last = static_cast<unsigned char>(reason.back());
        if (last > ' ' && last != '.') break;
        reason.pop_back();
    }
    return reason;
}
}  // namespace

std::string CannotOpenFileMessage(const std::string& path, const std::string& reason) {
    return TrFormat("Cannot open file \"%s\". %s", {path, TrimReason(reason)});
}

std::string CannotCreateFileMessage(const std::string& path, const std::string& reason) {
    return TrFormat("Cannot create file \"%s\". %s", {path, TrimReason(reason)});
}

std::string ErrorBoxText(const std::string& message) {
    // Only a last byte above '.' gets a full stop. For example, "Disk full" becomes "Disk full.",
    // while a message ending in ')' (0x29) or '!' is left as it is.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
    return message;
}

}  // namespace vantrel
