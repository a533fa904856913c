// Sending journal entries on Linux, through libsystemd.
#include "Journal.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::cli {

bool JournalSupported() {
    return true;
}

bool JournalReachable(int& error) {
    // Where sd_journal_sendv sends; it drops an entry quietly when nothing is there.
    static constexpr char kSocket[] = "/run/systemd/journal/socket";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kSocket, sizeof kSocket);
    const bool reached = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    error = reached ? 0 : errno;
    close(fd);
    return reached;
}

bool SendToJournal(const TJournalEntry& entry, int& error) {
    // sd_journal_sendv passes each field with its length: any byte of a
    // value, a line end included, arrives as it is.
    std::vector<iovec> fields;
    for (const std::string& field : entry) fields.push_back({const_cast<char*>(field.data()), field.size()});
    const int result = sd_journal_sendv(fields.data(), static_cast<int>(fields.size()));
    if (result == 0) return true;
    error = -result;
    return false;
}

}  // namespace vantrel::cli
