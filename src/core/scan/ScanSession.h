// A scan as a window runs it: one at a time, on the window's thread, with
// Start, Stop, Esc and a close request acting between two files. The session
// holds everything a scan window does apart from its widgets: the stop
// request, the walk and check options, the state, the two throttles that keep
// a window responsive without costing the scan, and the counts of what
// happened. A window is a view of it (TScanView): it maps the session's calls
// to its widgets and its toolkit's event pump, and nothing else.
#pragma once

#include "base/Text.h"
#include "walk/TreeWalk.h"
#include "scan/FileActions.h"
#include "platform/Platform.h"
#include "scan/ScanLog.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantrel {

/// What a scan window shows of its session.
class TScanView {
public:
    virtual ~TScanView() = default;
    /// Shows `text` (a path, escaped to be shown) in the current-file box.
    virtual void ShowCurrentFile(const std::string& text) = 0;
    virtual void ClearLog() = 0;
    /// Adds `lines` at the end of the log and scrolls to the last one.
    virtual void AddLogLines(const std::vector<std::string>& lines) = 0;
    /// Enables or disables Start and Stop.
    virtual void SetButtons(bool startEnabled, bool stopEnabled) = 0;
    /// Shows an error box with `text`; returns once the user has closed it.
    virtual void ShowError(const std::string& text) = 0;
    /// Hands the window its pending events: all of them, or with `postedOnly`
    /// only those posted inside the program (a queued click, a close
    /// request), where the toolkit can tell those apart at no cost.
    virtual void PumpEvents(bool postedOnly) = 0;
    /// Closes the window: it was asked to during a scan that is now over.
    virtual void Close() = 0;
};

/// Where a window of `width` x `height` goes whose designed top left corner
/// is (`left`, `top`), on a screen whose usable area runs from (`areaLeft`,
/// `areaTop`) to (`areaRight`, `areaBottom`) (exclusive): where it is
/// designed when it fits there, otherwise moved just enough to fit (to the
/// area's top left corner when it is larger than the area). Its size stays.
struct TWindowPosition {
    int Left, Top;
};
TWindowPosition FitOnScreen(int left, int top, int width, int height, int areaLeft, int areaTop,
                            int areaRight, int areaBottom);

/// The folder a scan of the directory box's `directoryText` opens first: the
/// text trimmed as ScanDirectoryFromText does, the root for a bare separator;
/// empty when the box holds nothing but blanks.
std::string StartingFolder(const std::string& directoryText);

/// A monotonic clock the session's throttles read; tests drive their own.
using TSessionClock = std::function<std::chrono::nanoseconds()>;
/// The steady clock of the system.
TSessionClock SteadyClock();

class TScanSession : private TScanLog {
public:
    enum class TState {
        Idle,      ///< no scan
        Scanning,  ///< Start runs the walk
        Stopping,  ///< Stop was pressed; the walk ends after the file in hand
    };

    /// What a scan did (the last one, once it is over).
    struct TCounts {
        std::uint64_t Files = 0;       ///< files the walk handed to the checks
        std::uint64_t Sources = 0;     ///< LISP sources examined
        std::uint64_t Deleted = 0;     ///< files deleted (or all-virus sources moved to their backup)
        std::uint64_t Cleaned = 0;     ///< repairs
        std::uint64_t Failed = 0;      ///< deletions that failed
        std::uint64_t Unreadable = 0;  ///< folders and files that could not be read, files left alone
    };

    /// How often, at most, the current-file box and the log take news of the
    /// scan (and so are repainted) while it runs.
    static constexpr std::chrono::milliseconds kProgressInterval{50};
    /// How often, at most, the window takes all its events (Stop, Esc, a
    /// close request, repaints) between two files; posted events are taken
    /// after every file. At the end of a scan, stopped or failed or not,
    /// control returns to the window's own event loop.
    static constexpr std::chrono::milliseconds kEventInterval{1};

    explicit TScanSession(TScanView& view, TPlatform& fs = DefaultPlatform(),
                          TSessionClock clock = SteadyClock());

    /// Start: scans the folder `directoryText` names (trimmed as the
    /// directory box is), logging every action, every folder or file that
    /// could not be read, "扫描完成" at the end and a summary line after it.
    /// Returns when the scan is over. Ignored while a scan runs or unwinds (a
    /// Start queued behind Stop would revive the stopped scan). An empty box,
    /// or a folder that cannot be opened, is said in an error box and nothing
    /// is scanned. An error that ends the scan is shown in a box naming the
    /// file and the reason, then logged with the summary; the buttons then
    /// stay as during the scan until Stop is pressed.
    void Start(const std::string& directoryText);
    /// Stop: the scan ends after the file in hand, also when it is pressed
    /// before the walk began; the buttons return to idle at once.
    void Stop();
    /// Esc in the window: Stop, unless a modifier key is held, the log box
    /// has the focus (it keeps Esc for itself) or Stop is not enabled.
    void EscapePressed(bool modified, bool logBoxFocused);
    /// The window is asked to close: true when it may close now; during a
    /// scan the request is noted and the window closed once the scan is over.
    bool CloseRequested();

    TState State() const { return State_; }
    bool StopEnabled() const { return StopEnabled_; }
    const TCounts& Counts() const { return Counts_; }

    /// How the walk goes (read-ahead threads, exclusions); its Stop and
    /// OnWalkError are the session's own.
    TWalkOptions Walk;
    /// How the checks act; what the family rules learn (Learning) is the
    /// session's own, for one scan.
    TCheckOptions Checks;

    /// The texts a scan window shows in its error boxes and its log, as the
    /// catalogue knows them (shown through Tr).
    static constexpr char kEmptyDirectory[] = N_("Please enter the folder to scan");
    static constexpr char kCannotOpenDirectory[] = N_("Cannot open the folder: ");
    static constexpr char kEndedOnError[] = N_("The scan ended on an error: ");

    /// The summary line of `counts`, the last line of every scan's log.
    static std::string SummaryLine(const TCounts& counts);

private:
    void Report(const TScanEvent& event) override;
    /// Ends a scan that an error ended: the box, then the log.
    void EndOnError(const std::string& file, const std::string& message);
    void FileFound(const TFileInfo& info, const TFoundFile& found);
    /// Brings the current-file box and the log up to date with the scan.
    void ShowProgress();
    void SetButtons(bool startEnabled, bool stopEnabled);

    TScanView& View_;
    TPlatform& Fs_;
    TSessionClock Clock_;
    TState State_ = TState::Idle;
    bool StopEnabled_ = false;
    bool CloseRequested_ = false;
    // Stop pressed during this scan, also before its walk began; the walk never clears it.
    std::atomic<bool> StopPressed_{false};
    TCounts Counts_;
    TFamilyLearning Learning_;  // what the family rules learn in one scan, for its later files
    std::string CurrentFile_;   // the file in hand; the box takes it in ShowProgress
    bool CurrentFileShown_ = true;
    std::vector<std::string> PendingLines_;
    std::chrono::nanoseconds ProgressShown_{0}, EventsPumped_{0};
    bool ProgressEverShown_ = false;
};

}  // namespace vantrel
