// vantrel-scan --journal: one entry in the systemd journal per record of the
// scan (its start, each action, each error, the summary), with the record's
// data as journal fields, so that a central collector can select and count
// them by field. The entries are built on every system; only Linux sends them.
#pragma once

#include "Output.h"

#include <string>
#include <vector>

namespace vantrel::cli {

/// One journal entry: its fields as "NAME=value", the value any bytes (a
/// path may hold a line end).
using TJournalEntry = std::vector<std::string>;

/// The entry that says a scan begins, naming the folders as given.
TJournalEntry JournalStartEntry(const std::vector<std::string>& directories, bool dryRun,
                                const std::string& version);
/// The entry of one action: MESSAGE is its log line, PRIORITY says how much
/// it matters (a finding is a warning, a deletion that failed an error).
TJournalEntry JournalActionEntry(const TScanEvent& event);
/// The entry of an error: on a file or folder (`path`), or with no path ("").
TJournalEntry JournalErrorEntry(const std::string& path, const std::string& message, bool fatal);
/// The entry of the summary that ends a scan.
TJournalEntry JournalSummaryEntry(const TSummary& summary, bool dryRun, bool stopped);

/// Whether this build can write to the systemd journal (Linux).
bool JournalSupported();
/// Whether the systemd journal takes entries here: its socket is there and
/// a journal listens on it. False, the system's error number in `error`, when
/// not (a send would be dropped without a word).
bool JournalReachable(int& error);
/// Sends one entry to the systemd journal. False, the system's error number
/// in `error`, when it cannot (no journal runs here, or none is built in).
bool SendToJournal(const TJournalEntry& entry, int& error);

}  // namespace vantrel::cli
