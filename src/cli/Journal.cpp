// The journal entries of vantrel-scan --journal.
#include "Journal.h"

#include <cstdio>

namespace vantrel::cli {

namespace {

// The syslog levels of PRIORITY.
constexpr int kError = 3, kWarning = 4, kNotice = 5, kInfo = 6;

// The fields every entry begins with.
TJournalEntry Entry(const std::string& message, int priority, const char* type) {
    // MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and VANTREL_TYPE, each as "NAME=value".
    return {"MESSAGE=" + message, "PRIORITY=" + std::to_string(priority), "SYSLOG_IDENTIFIER=vantrel-scan",
            std::string("VANTREL_TYPE=") + type};
}

// Failures are errors (3), removals and cleanings, dry-run ones too, warnings (4), removed
// temporaries notices (5), checks info (6).
int ActionPriority(TScanAction action) {
    switch (action) {
        case TScanAction::Checking: return kInfo;
        case TScanAction::TempRemoved: return kNotice;
        case TScanAction::DeleteFailed:
        case TScanAction::ChangedDuringRepair:
        case TScanAction::InUse: return kError;
        case TScanAction::Deleted:
        case TScanAction::Cleaned:
        case TScanAction::WouldDelete:
        case TScanAction::WouldClean: return kWarning;
    }
    // Reached only for a value that no case lists.
    return kInfo;
}

}  // namespace

TJournalEntry JournalStartEntry(const std::vector<std::string>& directories, bool dryRun,
                                const std::string& version) {
    // The message escapes the folders, while the VANTREL_DIRECTORY fields keep them raw.
    std::string message = std::string(dryRun ? "dry run of vantrel-scan " : "vantrel-scan ") + version + ":";
    for (const std::string& directory : directories) message += " " + EscapePath(directory);
    TJournalEntry entry = Entry(message, kInfo, "start");
    // A field given more than once keeps every value.
    for (const std::string& directory : directories) entry.push_back("VANTREL_DIRECTORY=" + directory);
    entry.push_back(std::string("VANTREL_DRY_RUN=") + (dryRun ? "1" : "0"));
    return entry;
}

TJournalEntry JournalActionEntry(const TScanEvent& event) {
    // The entry's MESSAGE is the same line the log prints.
    TJournalEntry entry = Entry(LogLine(event), ActionPriority(event.Action), "action");
    entry.push_back(std::string("VANTREL_ACTION=") + ActionName(event.Action));
    entry.push_back("VANTREL_PATH=" + event.Path);
    entry.push_back("VANTREL_SIZE=" + std::to_string(event.Size));
    // "Error" in both names: the owner's lookup found no account.
    if (!(event.OwnerDomain == "Error" && event.OwnerName == "Error")) {
        entry.push_back("VANTREL_OWNER_DOMAIN=" + event.OwnerDomain);
        entry.push_back("VANTREL_OWNER=" + event.OwnerName);
    }
    if (event.Reason.Kind != TScanReason::TKind::None) {
        entry.push_back(std::string("VANTREL_REASON=") + ReasonKindName(event.Reason.Kind));
        // An empty rule name stands for a built-in rule.
        entry.push_back("VANTREL_RULE=" + (event.Reason.Rule.empty() ? "builtin" : event.Reason.Rule));
        entry.push_back("VANTREL_REASON_JSON=" + ReasonJson(event.Reason));
    }
    // The hash and backup fields appear only when set.
    if (!event.Sha256.empty()) entry.push_back("VANTREL_SHA256=" + event.Sha256);
    if (!event.BackupPath.empty()) entry.push_back("VANTREL_BACKUP=" + event.BackupPath);
    return entry;
}

TJournalEntry JournalErrorEntry(const std::string& path, const std::string& message, bool fatal) {
    // The message escapes path and error; VANTREL_PATH and VANTREL_ERROR keep them raw.
    TJournalEntry entry = Entry(
        path.empty() ? EscapePath(message) : EscapePath(path) + ": " + EscapePath(message), kError, "error");
    if (!path.empty()) entry.push_back("VANTREL_PATH=" + path);
    entry.push_back("VANTREL_ERROR=" + message);
    entry.push_back(std::string("VANTREL_FATAL=") + (fatal ? "1" : "0"));
    return entry;
}

TJournalEntry JournalSummaryEntry(const TSummary& summary, bool dryRun, bool stopped) {
    // Deleted, cleaned and failed deletions together, the count the message reports.
    const std::uint64_t found = summary.Deleted + summary.Cleaned + summary.DeleteFailed;
    char elapsed[32];
    // Three decimals, so 2.5 seconds is "2.500".
    std::snprintf(elapsed, sizeof elapsed, "%.3f", summary.Seconds);
    const std::string message = std::string(kLogScanComplete) + (stopped ? " (stopped)" : "") + ": " +
                                std::to_string(summary.Files) + " files scanned, " + std::to_string(found) +
                                (dryRun ? " would be acted on, " : " found, ") +
                                std::to_string(summary.Unreadable) + " could not be read";
    TJournalEntry entry = Entry(message, kNotice, "summary");
    // Each pair becomes a field such as "VANTREL_FILES=12".
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"FOLDERS", summary.Folders},       {"FILES", summary.Files},
        {"EXAMINED", summary.Examined},     {"DELETED", summary.Deleted},
        {"CLEANED", summary.Cleaned},       {"DELETE_FAILED", summary.DeleteFailed},
        {"UNREADABLE", summary.Unreadable}, {"BYTES_READ", summary.BytesRead},
    };
    for (const auto& [name, value] : counts)
        entry.push_back(std::string("VANTREL_") + name + "=" + std::to_string(value));
    entry.push_back(std::string("VANTREL_ELAPSED=") + elapsed);
    entry.push_back(std::string("VANTREL_DRY_RUN=") + (dryRun ? "1" : "0"));
    entry.push_back(std::string("VANTREL_STOPPED=") + (stopped ? "1" : "0"));
    return entry;
}

}  // namespace vantrel::cli
