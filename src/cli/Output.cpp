// What vantrel-scan prints.
#include "Output.h"

#include "Console.h"
#include "Diff.h"
#include "Journal.h"
#include "Json.h"
#include "LogFile.h"
#include "base/Text.h"
#include "platform/Platform.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace vantrel::cli {

namespace {

// Progress redraws are throttled to at most one per 100 ms, so a walk through thousands of files a
// second does not flood the terminal; a forced redraw after a log line ignores this limit.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

// Gives the fixed lowercase action names that the JSON lines and the journal use, whatever the
// user's language. The final "?" is reached only for a value that no case names.
const char* ActionName(TScanAction action) {
    switch (action) {
        case TScanAction::Checking: return "checking";
        case TScanAction::Deleted: return "deleted";
        case TScanAction::DeleteFailed: return "delete_failed";
        case TScanAction::Cleaned: return "cleaned";
        case TScanAction::TempRemoved: return "temp_removed";
        case TScanAction::WouldDelete: return "would_delete";
        case TScanAction::WouldClean: return "would_clean";
        case TScanAction::ChangedDuringRepair: return "changed_during_repair";
        case TScanAction::InUse: return "in_use";
    }
    return "?";
}

// None breaks out to the same "none" that any value the switch does not name gets.
const char* ReasonKindName(TScanReason::TKind kind) {
    using K = TScanReason::TKind;
    switch (kind) {
        case K::VirusFile: return "virus_file";
        case K::Container: return "container";
        case K::LispVirus: return "lisp_virus";
        case K::CopyLine: return "copy_line";
        case K::FamilyCode: return "family_code";
        case K::LoaderLine: return "loader_line";
        case K::CompiledFile: return "compiled_file";
        case K::None: break;
    }
    return "none";
}

namespace {

std::string MarkerJson(const TMarkerLine& line) {
    return "{\"line\":" + std::to_string(line.Number) + ",\"text\":" + JsonString(line.Text) + "}";
}

}  // namespace

// An owner is null only when both domain and name are "Error". A lone "Error" full name makes only
// "full_name" null, e.g. domain "HOST", name "ann", full name "Error" gives
// {"domain":"HOST","name":"ann","full_name":null}.
std::string OwnerJson(const TScanEvent& event) {
    // "Error" in both names: the lookup found no account at all.
    if (event.OwnerDomain == "Error" && event.OwnerName == "Error") return "null";
    return "{\"domain\":" + JsonString(event.OwnerDomain) + ",\"name\":" + JsonString(event.OwnerName) +
           ",\"full_name\":" + (event.OwnerFullName == "Error" ? "null" : JsonString(event.OwnerFullName)) +
           "}";
}

namespace {

// Always three decimals, e.g. 2.71828 gives "2.718". The JSON summary writes the text unquoted as
// a number, and the text summary adds " s".
std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

}  // namespace

// Every reason object starts with "rule" (an empty rule is written as "builtin") and "kind", then
// adds only the fields of that kind.
std::string ReasonJson(const TScanReason& reason) {
    using K = TScanReason::TKind;
    if (reason.Kind == K::None) return "null";
    std::string out = "{\"rule\":" + JsonString(reason.Rule.empty() ? "builtin" : reason.Rule) +
                      ",\"kind\":\"" + ReasonKindName(reason.Kind) + "\"";
    switch (reason.Kind) {
        case K::VirusFile:
            out += ",\"size\":" + std::to_string(reason.Size) + ",\"head\":" + std::to_string(reason.Head);
            break;
        case K::Container: {
            out += ",\"bytes\":[";
            // The three container bytes are tied to fixed offsets. Bytes past the third are not
            // written, and fewer bytes give a shorter array. The cast to unsigned char makes a
            // byte 0xFF print as 255, not -1.
            const int offsets[] = {1024, 1040, 1056};
            for (std::size_t i = 0; i < reason.ContainerBytes.size() && i < 3; ++i)
                out += std::string(i ? "," : "") + "{\"offset\":" + std::to_string(offsets[i]) +
                       ",\"value\":" + std::to_string(static_cast<unsigned char>(reason.ContainerBytes[i])) +
                       "}";
            out += "]";
            break;
        }
        case K::LispVirus:
            out += ",\"start\":" + MarkerJson(reason.Start) + ",\"body\":" + MarkerJson(reason.Body) +
                   ",\"end\":" + MarkerJson(reason.End);
            break;
        case K::CopyLine: {
            out += ",\"lines\":[";
            for (std::size_t i = 0; i < reason.CopyLines.size(); ++i)
                out += (i ? "," : "") + MarkerJson(reason.CopyLines[i]);
            // The count is written as the reason holds it, apart from how many lines the array
            // lists.
            out += "],\"count\":" + std::to_string(reason.CopyLineCount);
            break;
        }
        case K::FamilyCode: out += ",\"start_line\":" + std::to_string(reason.Start.Number); break;
        case K::LoaderLine: {
            out += ",\"lines\":[";
            for (std::size_t i = 0; i < reason.CopyLines.size(); ++i)
                out += (i ? "," : "") + std::to_string(reason.CopyLines[i].Number);
            out += "],\"count\":" + std::to_string(reason.CopyLineCount);
            break;
        }
        case K::CompiledFile: out += ",\"size\":" + std::to_string(reason.Size); break;
        case K::None: break;
    }
    return out + "}";
}

// Any error that is not an EInOutError, or one with no system error number (0), keeps its own
// what(). Otherwise the platform turns the code and system number into text.
std::string ErrorMessage(const EScanError& error) {
    // One text per cause, the walk's and the checks' alike: the system's own
    // where it is known ("Permission denied", not "File access denied").
    const auto* io = dynamic_cast<const EInOutError*>(&error);
    if (!io || io->SysError == 0) return error.what();
    return DefaultPlatform().ErrorText({io->Code, io->SysError});
}

namespace {

// The action words of the log and what each means.
struct TActionWord {
    // Held with its trailing ": ", which Word strips before display.
    const char* Word;  // a log text, its ": " left out
    const char* Meaning;
};
const TActionWord kActionWords[] = {
    {kLogChecking, N_("checking (a LISP source is read)")},
    {kLogDeleted, N_("deleted")},
    {kLogDeleteFailed, N_("deletion failed")},
    {kLogCleaned, N_("cleaned (the untouched copy kept as NAME.VIR.$$$)")},
    {kLogTempRemoved, N_("a temporary file of an interrupted repair removed")},
    {kLogWouldDelete, N_("would delete (--dry-run)")},
    {kLogWouldClean, N_("would clean (--dry-run)")},
    {kLogUnreadable, N_("could not be read")},
    {kLogScanComplete, N_("scan complete")},
};

// Strips a trailing ": " only when something stands before it, e.g. "deleted: " gives "deleted",
// and ": " alone is kept as it is.
std::string Word(const char* text) {
    std::string word = text;
    if (word.size() > 2 && word.compare(word.size() - 2, 2, ": ") == 0) word.resize(word.size() - 2);
    return word;
}

}  // namespace

// Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx). A lead byte of 0xE0 or more
// starts a three- or four-byte character and counts 2, e.g. "ab中" is 5 bytes and 4 columns.
std::size_t Columns(const std::string& text) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) columns += c >= 0xE0 ? 2 : 1;
    }
    return columns;
}

std::string Column(const std::string& text, std::size_t width) {
    const std::size_t columns = Columns(text);
    // For example, "deleted" (7 columns) at width 16 gets 9 blanks. Text of 16 or more columns
    // still gets one blank, so columns never run together.
    return text + std::string(columns < width ? width - columns : 1, ' ');
}

// Only the meanings go through Tr here; the words themselves stay as the log writes them.
std::string ActionWordsHelp() {
    std::string out =
        std::string("\n") + Tr("Log lines begin with these words, the same in every language:") + "\n";
    for (const TActionWord& word : kActionWords)
        out += "  " + Column(Word(word.Word), 16) + Tr(word.Meaning) + "\n";
    return out;
}

// Each meaning is cut before " (", so "deleted (--dry-run)"-style notes drop out. Only the first
// word is preceded by a lone space, the rest by ", ". The meanings stay untranslated, since Finish
// shows this line only when messages are not Chinese.
std::string ActionWordsLegend() {
    std::string out = "Log words:";
    for (const TActionWord& word : kActionWords)
        out += std::string(&word == kActionWords ? " " : ", ") + Word(word.Word) + " " +
               std::string(word.Meaning).substr(0, std::string(word.Meaning).find(" ("));
    return out + "\n";
}

// Converts through UtcTime, so the result is always UTC, e.g. 0 gives "1970-01-01T00:00:00Z".
std::string IsoTime(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    UtcTime(t, tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

void WriteLine(const std::string& line) {
    WriteText(line + '\n');
}

// A failed write throws the system's error number, which EmitLine checks for a closed pipe.
void WriteText(std::string_view text) {
    int error = 0;
    if (!WriteStdout(text, error)) throw EOutputFailed{error};
}

// Options_ is a copy, so Finish and a closed pipe can switch Progress off without touching the
// caller's options.
TOutput::TOutput(const TOutputOptions& options) : Options_(options) {}

// Clears a progress line still on the terminal, so the shell prompt does not land after it.
TOutput::~TOutput() {
    EraseProgress();
}

void TOutput::Emit(const std::string& line) {
    Line_.assign(line);
    EmitLine();
}

// With --log, each line goes only to the file. Standard output, the progress line and the
// closed-pipe handling are then left out, and a write error becomes EOutputFailed naming the file.
// Line_ gets its line end here, so every caller must reset Line_ before the next line.
void TOutput::EmitLine() {
    if (Options_.LogFile) {
        try {
            Options_.LogFile->WriteLine(Line_);
        } catch (const EInOutError& error) {
            throw EOutputFailed{error.SysError, EscapePath(Options_.LogFileName), ErrorMessage(error)};
        }
        return;
    }
    // After the reader has gone, lines are dropped silently rather than failing again on each one.
    if (PipeClosed) return;
    EraseProgress();
    try {
        Line_ += '\n';
        WriteText(Line_);
    } catch (const EOutputFailed& failed) {
        // Any write failure other than a closed pipe still ends the scan through the caller.
        if (!IsClosedPipe(failed.Error)) throw;
        // Nobody reads on: the scan ends after the file in hand, quietly.
        PipeClosed = true;
        // Progress is switched off and Stop is raised, so the scan ends with no more output
        // attempts.
        Options_.Progress = false;
        if (Options_.Stop) *Options_.Stop = true;
        return;
    }
    RestoreProgress();
}

// A journal failure is reported as a failure to write "the systemd journal", with the system's
// error number.
void TOutput::SendJournalEntry(const std::vector<std::string>& entry) {
    int error = 0;
    if (!SendToJournal(entry, error)) throw EOutputFailed{error, Tr("the systemd journal")};
}

// Erasing first keeps the message from being mixed into the progress line; RestoreProgress then
// redraws that line below it.
void TOutput::Warn(const std::string& text) {
    EraseProgress();
    WriteStderr(text);
    RestoreProgress();
}

namespace {

// What a file left alone is reported with.
const char* LeftAloneMessage(TScanAction action) {
    // InUse gets the first text; any other action gets the changed-during-repair text.
    return action == TScanAction::InUse ? Tr("in use by another program; not checked")
                                        : Tr("changed while it was repaired; left as it is");
}

}  // namespace

// Left-alone files become non-fatal file errors, so they count as unreadable and set HadErrors
// instead of counting as actions. Counting happens before the OnlyActions filter, so Examined
// stays right even when "checking" lines are hidden. Dry-run actions add to the same Deleted and
// Cleaned figures as real ones.
void TOutput::Report(const TScanEvent& event) {
    if (IsLeftAlone(event.Action)) return FileError(event.Path, LeftAloneMessage(event.Action), false);
    switch (event.Action) {
        case TScanAction::Checking: ++Counts.Examined; break;
        case TScanAction::Deleted:
        case TScanAction::WouldDelete: ++Counts.Deleted; break;
        case TScanAction::Cleaned:
        case TScanAction::WouldClean: ++Counts.Cleaned; break;
        case TScanAction::DeleteFailed: ++Counts.DeleteFailed; break;
        case TScanAction::TempRemoved:
        case TScanAction::ChangedDuringRepair:
        case TScanAction::InUse: break;
    }
    if (IsFinding(event.Action)) Found = true;
    if (Options_.OnlyActions && event.Action == TScanAction::Checking) return;
    Journal([&] { return JournalActionEntry(event); });
    const bool repair = event.Action == TScanAction::Cleaned || event.Action == TScanAction::WouldClean;
    // A diff is built only for a repair with --diff; deletions and checks never carry one.
    const std::string diff = Options_.Diff && repair ? UnifiedDiff(event.Path, event.Diff) : std::string();
    if (!Options_.Json) {
        Line_.clear();
        AppendLogLine(Line_, event);
        EmitLine();
        if (const std::string note = BackupNoteLine(event); !note.empty()) Emit(note);
        // The diff's last character is dropped because Emit adds a line end of its own.
        if (!diff.empty()) Emit(diff.substr(0, diff.size() - 1));
        return;
    }
    Line_.assign("{\"type\":\"action\",\"action\":\"").append(ActionName(event.Action));
    Line_.append("\",\"path\":").append(JsonBytes(event.Path));
    Line_.append(",\"size\":").append(std::to_string(event.Size));
    Line_.append(",\"owner\":").append(OwnerJson(event));
    Line_.append(",\"reason\":").append(ReasonJson(event.Reason));
    // An empty hash is written as null; otherwise the hex text is quoted as it stands.
    Line_.append(",\"sha256\":").append(event.Sha256.empty() ? "null" : "\"" + event.Sha256 + "\"");
    if (!event.BackupPath.empty()) Line_.append(",\"backup\":").append(JsonBytes(event.BackupPath));
    // "diff" is present for every repair under --diff, even when the diff text is empty.
    if (Options_.Diff && repair) Line_.append(",\"diff\":").append(JsonString(diff));
    Line_ += '}';
    EmitLine();
}

// Journal failures propagate here. A walk error is never fatal, so the JSON record always says
// false.
void TOutput::WalkError(const std::string& path, const std::string& reason) {
    ++Counts.Unreadable;
    HadErrors = true;
    Journal([&] { return JournalErrorEntry(path, reason, false); });
    if (Options_.Json)
        return Emit("{\"type\":\"error\",\"path\":" + JsonBytes(path) + ",\"message\":" + JsonString(reason) +
                    ",\"fatal\":false}");
    Warn("vantrel-scan: " + EscapePath(path) + ": " + EscapePath(reason) + "\n");
}

// For a fatal error, journal and JSON failures are swallowed, so that the message still reaches
// standard error. A non-fatal error rethrows them. In JSON mode only a fatal error is also written
// to standard error.
void TOutput::FileError(const std::string& path, const std::string& message, bool fatal) {
    ++Counts.Unreadable;
    HadErrors = true;
    // The error is part of the record; a fatal one is also said where a user looks.
    try {
        Journal([&] { return JournalErrorEntry(path, message, fatal); });
    } catch (const EOutputFailed&) {
        if (!fatal) throw;
    }
    if (Options_.Json) {
        try {
            Emit("{\"type\":\"error\",\"path\":" + JsonBytes(path) + ",\"message\":" + JsonString(message) +
                 ",\"fatal\":" + (fatal ? "true" : "false") + "}");
        } catch (const EOutputFailed&) {
            if (!fatal) throw;
        }
        if (!fatal) return;
    }
    // A message may hold a path ("Cannot open file ..."): escaped as the path is.
    Warn("vantrel-scan: " + EscapePath(path) + ": " + EscapePath(message) + "\n");
}

// Unlike FileError, nothing is added to Unreadable. Every output failure is swallowed, and
// standard error gets the message even in JSON mode.
void TOutput::Fatal(const std::string& message) {
    HadErrors = true;
    try {
        Journal([&] { return JournalErrorEntry("", message, true); });
    } catch (const EOutputFailed&) {
    }
    if (Options_.Json) {
        try {
            Emit("{\"type\":\"error\",\"path\":null,\"message\":" + JsonString(message) + ",\"fatal\":true}");
        } catch (const EOutputFailed&) {
        }
    }
    Warn("vantrel-scan: " + EscapePath(message) + "\n");
}

// An empty path becomes null in JSON, and in text it drops the "path: " prefix.
void TOutput::Notice(const std::string& path, const std::string& message) {
    if (Options_.Json)
        return Emit(
            "{\"type\":\"notice\",\"path\":" + (path.empty() ? std::string("null") : JsonBytes(path)) +
            ",\"message\":" + JsonString(message) + "}");
    Warn("vantrel-scan: " + (path.empty() ? std::string() : EscapePath(path) + ": ") + EscapePath(message) +
         "\n");
}

// The message goes out unescaped and never into the log or the journal.
void TOutput::Inform(const std::string& message) {
    Warn("vantrel-scan: " + message + "\n");
}

// The count rises whether or not progress is shown; only the drawing depends on it.
void TOutput::FolderEntered(const std::string& path) {
    ++Counts.Folders;
    if (!Options_.Progress) return;
    Folder_ = path;
    DrawProgress(false);
}

void TOutput::FileFound(const std::string& dir) {
    ++Counts.Files;
    if (!Options_.Progress) return;
    // The string is copied only when the walk has moved to another folder.
    if (Folder_ != dir) Folder_ = dir;
    DrawProgress(false);
}

// A forced draw, or the first draw, ignores the throttle. The room left for the folder is measured
// in bytes. For example, at width 80 with a 29-byte count text, room is 50, so a 70-byte folder
// keeps its last 47 bytes behind "...". The cut moves right past continuation bytes, so it never
// splits a UTF-8 character. When room is 0, only "..." is left.
void TOutput::DrawProgress(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && ProgressShown_ && now - LastDraw_ < kRedrawInterval) return;
    LastDraw_ = now;
    const std::uint64_t found = Counts.Deleted + Counts.Cleaned + Counts.DeleteFailed;
    std::string line =
        TrFormat("%s files scanned, %s found: ", {std::to_string(Counts.Files), std::to_string(found)});
    // One terminal line: the folder's tail is what tells where the scan is.
    std::size_t width = TerminalWidth();
    std::string folder = EscapePath(Folder_);
    const std::size_t room = width > line.size() + 4 ? width - line.size() - 1 : 0;
    if (folder.size() > room) {
        std::size_t cut = folder.size() - (room > 3 ? room - 3 : 0);
        while (cut < folder.size() && (static_cast<unsigned char>(folder[cut]) & 0xC0) == 0x80) ++cut;
        folder = "..." + folder.substr(cut);
    }
    // "\r" returns to the line start and "\033[K" clears the rest of the old, possibly longer
    // line.
    WriteStderr("\r" + line + folder + "\033[K");
    ProgressShown_ = true;
}

// ProgressShown_ stays true, so RestoreProgress knows a line was taken away and must come back.
void TOutput::EraseProgress() {
    if (!ProgressShown_) return;
    WriteStderr("\r\033[K");
}

// The progress line a log line or message took the place of comes back below
// it, with the counts as they are now: it stays on the terminal's last line.
// Between log lines it is drawn at most every kRedrawInterval.
void TOutput::RestoreProgress() {
    // If progress was switched off meanwhile (a closed pipe), the line is not redrawn and is
    // marked as gone.
    if (!ProgressShown_) return;
    if (Options_.Progress)
        DrawProgress(true);
    else
        ProgressShown_ = false;
}

// Progress is switched off for good before any summary output. The journal gets the summary even
// after the pipe closed, and "stopped" is true for any nonzero stopSignal.
void TOutput::Finish(const TSummary& summary, int stopSignal) {
    EraseProgress();
    ProgressShown_ = false;
    Options_.Progress = false;
    Journal([&] { return JournalSummaryEntry(summary, Options_.DryRun, stopSignal != 0); });
    if (PipeClosed) return;
    if (Options_.Json) {
        std::string directories;
        for (const std::string& directory : summary.Directories)
            directories += (directories.empty() ? "" : ",") + JsonBytes(directory);
        Emit("{\"type\":\"summary\",\"dry_run\":" + std::string(Options_.DryRun ? "true" : "false") +
             ",\"directories\":[" + directories + "],\"started\":\"" + IsoTime(summary.StartTime) +
             "\",\"folders\":" + std::to_string(summary.Folders) + ",\"files\":" +
             std::to_string(summary.Files) + ",\"examined\":" + std::to_string(summary.Examined) +
             ",\"deleted\":" + std::to_string(summary.Deleted) + ",\"cleaned\":" +
             std::to_string(summary.Cleaned) + ",\"delete_failed\":" + std::to_string(summary.DeleteFailed) +
             ",\"unreadable\":" + std::to_string(summary.Unreadable) + ",\"bytes_read\":" +
             std::to_string(summary.BytesRead) + ",\"elapsed\":" + Seconds(summary.Seconds) +
             ",\"stopped\":" + (stopSignal ? "true" : "false") + "}");
        return;
    }
    Emit(kLogScanComplete);
    // PipeClosed is checked again because the pipe may have closed while the "scan complete" line
    // was being written.
    if (!Options_.Summary || PipeClosed) return;
    const bool dry = Options_.DryRun;
    // With a quarantine, deleted files were moved rather than removed, so the row's label says so.
    const char* deleted = Options_.Quarantine ? (dry ? Tr("Would quarantine:") : Tr("Quarantined:"))
                                              : (dry ? Tr("Would delete:") : Tr("Deleted:"));
    auto row = [](const char* label, const std::string& value) { return Column(label, 25) + value + "\n"; };
    auto n = [](std::uint64_t value) { return std::to_string(value); };
    WriteStderr(
        std::string(Tr("----------- scan summary -----------")) + "\n" +
        row(Tr("Folders scanned:"), n(summary.Folders)) + row(Tr("Files scanned:"), n(summary.Files)) +
        row(Tr("LISP sources examined:"), n(summary.Examined)) + row(deleted, n(summary.Deleted)) +
        row(dry ? Tr("Would clean:") : Tr("Cleaned:"), n(summary.Cleaned)) +
        row(Tr("Failed deletions:"), n(summary.DeleteFailed)) +
        row(Tr("Could not be read:"), n(summary.Unreadable)) + row(Tr("Bytes read:"), n(summary.BytesRead)) +
        row(Tr("Elapsed:"), TrFormat("%s s", {Seconds(summary.Seconds)})) +
        (ChineseMessages() ? std::string() : ActionWordsLegend()));
}

}  // namespace vantrel::cli
