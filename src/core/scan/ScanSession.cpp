// A scan as a window runs it.
#include "scan/ScanSession.h"

#include "scan/Checks.h"
#include "base/Errors.h"

#include <algorithm>
#include <exception>

namespace vantrel {

TWindowPosition FitOnScreen(int left, int top, int width, int height, int areaLeft, int areaTop,
                            int areaRight, int areaBottom) {
    auto fit = [](int at, int size, int begin, int end) { return std::max(begin, std::min(at, end - size)); };
    return {fit(left, width, areaLeft, areaRight), fit(top, height, areaTop, areaBottom)};
}

TSessionClock SteadyClock() {
    return [] { return std::chrono::steady_clock::now().time_since_epoch(); };
}

TScanSession::TScanSession(TScanView& view, TPlatform& fs, TSessionClock clock)
    : View_(view), Fs_(fs), Clock_(std::move(clock)) {
    Walk.ReadAhead = CheckReadAhead();
    Walk.SkipPseudoFileSystems = true;
}

namespace {

bool Blank(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) > ' ') return false;
    return true;
}

}  // namespace

std::string StartingFolder(const std::string& directoryText) {
    // An empty box is no folder: it would stand for the root of everything.
    if (Blank(directoryText)) return {};
    const std::string directory = ScanDirectoryFromText(directoryText);
    return directory.empty() ? std::string(1, kPathSeparator) : directory;
}

std::string TScanSession::SummaryLine(const TCounts& counts) {
    auto n = [](std::uint64_t value) { return std::to_string(value); };
    return TrFormat(
        "Scan result: %s files, %s LISP sources, %s deleted, %s cleaned, %s failed deletions, "
        "%s could not be read",
        {n(counts.Files), n(counts.Sources), n(counts.Deleted), n(counts.Cleaned), n(counts.Failed),
         n(counts.Unreadable)});
}

void TScanSession::Start(const std::string& directoryText) {
    if (State_ != TState::Idle) return;
    const std::string top = StartingFolder(directoryText);
    if (top.empty()) return View_.ShowError(Tr(kEmptyDirectory));
    State_ = TState::Scanning;
    StopPressed_ = false;
    Counts_ = {};
    Learning_ = {};
    Checks.Learning = &Learning_;
    ProgressEverShown_ = false;
    SetButtons(false, true);
    PendingLines_.clear();
    View_.ClearLog();
    // A Stop pressed here ends the walk before its first entry.
    View_.PumpEvents(false);
    EventsPumped_ = Clock_();

    const std::string directory = ScanDirectoryFromText(directoryText);
    // No name holds a NUL byte (pasted text may): the system would open the
    // folder named by the bytes before it, not the one in the box.
    const bool named = top.find('\0') == std::string::npos;
    TResult why;
    if (!named || !Fs_.OpenFolder(top, why)) {
        // Nothing was scanned: no "scan complete", and no file in the box.
        State_ = TState::Idle;
        View_.ShowCurrentFile("");
        SetButtons(true, false);
        const std::string reason = named ? Fs_.ErrorText(why) : InOutErrorMessage(kIoInvalidFilename);
        View_.ShowError(ErrorBoxText(Tr(kCannotOpenDirectory) + EscapePath(top) + ": " + reason));
        if (CloseRequested_) View_.Close();
        return;
    }

    TWalkOptions walk = Walk;
    walk.Stop = &StopPressed_;
    walk.OnWalkError = [this](const std::string& path, const std::string& reason) {
        ++Counts_.Unreadable;
        PendingLines_.push_back(WalkErrorLine(path, reason));
    };
    try {
        ScanDirectory(
            directory, [this](const TFileInfo& info, const TFoundFile& found) { FileFound(info, found); },
            Fs_, walk);
        State_ = TState::Idle;
        PendingLines_.push_back(kLogScanComplete);
        PendingLines_.push_back(SummaryLine(Counts_));
        ShowProgress();
        SetButtons(true, false);
    } catch (const EInOutError& error) {
        EndOnError(error.Path, error.what());
    } catch (const std::exception& error) {
        EndOnError("", error.what());
    }
    if (CloseRequested_) View_.Close();
}

void TScanSession::EndOnError(const std::string& file, const std::string& message) {
    // The box shows the file that failed; the buttons stay as during the
    // scan, and Stop brings the window back to idle. Once the box is gone,
    // the log tells what happened.
    ShowProgress();
    State_ = TState::Idle;
    // A message may name a file itself ("Cannot create file ..."): escaped as
    // a path is, so that no byte of a name breaks the line or turns the text.
    const std::string where = file.empty() ? std::string() : EscapePath(file) + ": ";
    const std::string line = Tr(kEndedOnError) + where + EscapePath(message);
    View_.ShowError(ErrorBoxText(line));
    PendingLines_.push_back(line);
    PendingLines_.push_back(SummaryLine(Counts_));
    ShowProgress();
}

void TScanSession::Stop() {
    SetButtons(true, false);
    StopPressed_ = true;
    if (State_ == TState::Scanning) State_ = TState::Stopping;
}

void TScanSession::EscapePressed(bool modified, bool logBoxFocused) {
    if (!modified && !logBoxFocused && StopEnabled_) Stop();
}

bool TScanSession::CloseRequested() {
    if (State_ == TState::Idle) return true;
    CloseRequested_ = true;
    return false;
}

void TScanSession::Report(const TScanEvent& event) {
    switch (event.Action) {
        case TScanAction::Checking: ++Counts_.Sources; break;
        case TScanAction::Deleted: ++Counts_.Deleted; break;
        case TScanAction::Cleaned: ++Counts_.Cleaned; break;
        case TScanAction::DeleteFailed: ++Counts_.Failed; break;
        case TScanAction::ChangedDuringRepair:
        case TScanAction::InUse: ++Counts_.Unreadable; break;
        case TScanAction::TempRemoved:
        case TScanAction::WouldDelete:
        case TScanAction::WouldClean: break;
    }
    PendingLines_.push_back(LogLine(event));
    if (std::string note = BackupNoteLine(event); !note.empty()) PendingLines_.push_back(std::move(note));
}

void TScanSession::FileFound(const TFileInfo& info, const TFoundFile& found) {
    ++Counts_.Files;
    CurrentFile_.assign(info.Dir).append(1, kPathSeparator).append(info.Name);
    CurrentFileShown_ = false;
    CheckFile(info, found, *this, Checks);
    // Laying out the box's text and the log's lines for every file would cost
    // more than the scan itself, so they are brought up to date (and painted)
    // at most every kProgressInterval.
    const std::chrono::nanoseconds now = Clock_();
    if (!ProgressEverShown_ || now - ProgressShown_ >= kProgressInterval) {
        ShowProgress();
        ProgressShown_ = now;
        ProgressEverShown_ = true;
    }
    // Asking the window system for its events costs a system call, more than
    // most files' checks: it is done once every kEventInterval at most, which
    // nobody can tell from after every file. Events posted inside the program
    // cost nothing to look at: they are taken after every file.
    if (now - EventsPumped_ >= kEventInterval) {
        View_.PumpEvents(false);
        EventsPumped_ = Clock_();
    } else {
        View_.PumpEvents(true);
    }
}

void TScanSession::ShowProgress() {
    if (!CurrentFileShown_) {
        View_.ShowCurrentFile(EscapePath(CurrentFile_));
        CurrentFileShown_ = true;
    }
    if (PendingLines_.empty()) return;
    View_.AddLogLines(PendingLines_);
    PendingLines_.clear();
}

void TScanSession::SetButtons(bool startEnabled, bool stopEnabled) {
    StopEnabled_ = stopEnabled;
    View_.SetButtons(startEnabled, stopEnabled);
}

}  // namespace vantrel
