// What vantrel-scan prints: the log (text or JSON Lines) on standard output,
// errors, the progress line and the summary on standard error.
#pragma once

#include "base/Errors.h"
#include "scan/ScanLog.h"

#include "base/Text.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cli {

class TLogFile;

/// Thrown when the log cannot be written (standard output, the --log file or
/// the journal): a log that is not kept would report actions on the user's
/// files as if none had been taken.
struct EOutputFailed : std::runtime_error {
    explicit EOutputFailed(int error, std::string where = Tr("standard output"), std::string reason = "")
        : std::runtime_error("cannot write to " + where),
          Error(error),
          Where(std::move(where)),
          Reason(std::move(reason)) {}
    int Error;           ///< the system's error number
    std::string Where;   ///< what could not be written
    std::string Reason;  ///< why, when it is not the text of Error
};

/// The names the JSON lines and the journal give an action and a reason's kind.
const char* ActionName(TScanAction action);
const char* ReasonKindName(TScanReason::TKind kind);

/// The JSON of a reason (null for none) and of the owner of an event's file (null when unknown).
std::string ReasonJson(const TScanReason& reason);
std::string OwnerJson(const TScanEvent& event);

/// What a user reads of an error on a file: its message, and for an I/O error
/// whose code is not one of the table's, the system's text for it beside it
/// ("Disk write-protected (Read-only file system)").
std::string ErrorMessage(const EScanError& error);

/// The part of --help that names the log's action words (已删除, ...) and
/// what each means; the words read the same in every language.
std::string ActionWordsHelp();
/// The columns a text takes on a terminal: two for each character of three
/// or four bytes in UTF-8 (Chinese), one for the others.
std::size_t Columns(const std::string& text);
/// `text` followed by blanks up to `width` terminal columns (at least one).
std::string Column(const std::string& text, std::size_t width);
/// The summary's line that explains the action words to an English reader.
std::string ActionWordsLegend();

/// "2026-12-14T09:50:07Z" for seconds since 1970.
std::string IsoTime(std::int64_t seconds);

/// Writes one line to standard output and flushes it. Throws EOutputFailed.
void WriteLine(const std::string& line);
/// The same for text that ends in its line end already.
void WriteText(std::string_view text);

/// The figures of a scan.
struct TSummary {
    std::uint64_t Folders = 0, Files = 0, Examined = 0, Deleted = 0, Cleaned = 0, DeleteFailed = 0;
    std::uint64_t Unreadable = 0;  ///< folders and files that could not be read, errors passed over
    std::uint64_t BytesRead = 0;
    double Seconds = 0;
    std::vector<std::string> Directories;  ///< the folders scanned, absolute
    std::int64_t StartTime = 0;            ///< seconds since 1970
};

struct TOutputOptions {
    bool Json = false;
    bool Diff = false;
    bool DryRun = false;
    bool Progress = false;              ///< keep a progress line on standard error
    bool Summary = true;                ///< the summary on standard error (text mode)
    bool OnlyActions = false;           ///< no "checking" events
    bool Quarantine = false;            ///< deleted files go into a quarantine
    std::atomic<bool>* Stop = nullptr;  ///< set when the reader of standard output has gone
    TLogFile* LogFile = nullptr;        ///< --log: the log goes there instead of standard output
    std::string LogFileName;            ///< its path, for messages
    bool Journal = false;               ///< --journal: every record also goes to the systemd journal
};

/// The scan's log and reports, formatted once for the chosen output.
class TOutput : public TScanLog {
public:
    explicit TOutput(const TOutputOptions& options);
    ~TOutput() override;

    void Report(const TScanEvent& event) override;
    /// A folder or file the walk could not read, a folder to scan that cannot be opened.
    void WalkError(const std::string& path, const std::string& reason);
    /// An error on a file that the scan passed over, or (fatal) the one that ended it.
    void FileError(const std::string& path, const std::string& message, bool fatal);
    /// A message of the error that ended the scan, with no file to name.
    void Fatal(const std::string& message);
    /// What a watch does that is no error (a folder scanned again, and why);
    /// `path` may be empty.
    void Notice(const std::string& path, const std::string& message);
    /// A line for the one who runs the program, on standard error whatever the output.
    void Inform(const std::string& message);
    /// The walk entered a folder / reached a file.
    void FolderEntered(const std::string& path);
    void FileFound(const std::string& dir);
    /// The end of the scan: "扫描完成" (text), then the summary.
    void Finish(const TSummary& summary, int stopSignal);

    bool Found = false;       ///< something was (or would be) done
    bool HadErrors = false;   ///< an error was reported
    bool PipeClosed = false;  ///< the reader of standard output has gone: nothing more is printed
    TSummary Counts;          ///< the counts gathered from events and the walk

private:
    /// A line of the log on standard output (or in the log file); one on standard error.
    void Emit(const std::string& line);
    /// Line_, ended, on standard output (or in the log file).
    void EmitLine();
    /// Sends the record `make` builds to the journal when it is asked for;
    /// without --journal nothing is built. Throws EOutputFailed.
    template <class TMake>
    void Journal(const TMake& make) {
        if (Options_.Journal) SendJournalEntry(make());
    }
    void SendJournalEntry(const std::vector<std::string>& entry);
    void Warn(const std::string& text);
    void DrawProgress(bool force);
    void EraseProgress();
    void RestoreProgress();

    TOutputOptions Options_;
    std::chrono::steady_clock::time_point LastDraw_;
    std::string Folder_;
    std::string Line_;  // the log line in hand, reused: a deep path is not copied again for each line
    bool ProgressShown_ = false;
};

}  // namespace vantrel::cli
