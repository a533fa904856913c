// Systems without the systemd journal: --journal is refused before a scan.
#include "Journal.h"

#include <cerrno>

namespace vantrel::cli {

bool JournalSupported() {
    return false;
}

bool JournalReachable(int& error) {
    error = ENOSYS;
    return false;
}

bool SendToJournal(const TJournalEntry&, int& error) {
    error = ENOSYS;
    return false;
}

}  // namespace vantrel::cli
