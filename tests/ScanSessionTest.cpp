// The scan session behind both windows, through a scripted view and a
// scripted clock: what the view is told, in order, and when.
#include "base/Errors.h"
#include "scan/ScanSession.h"
#include "ScriptedPlatform.h"
#include "TempTree.h"
#include "VirusBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace vantrel;
using namespace vantrel::testing;
using namespace std::chrono_literals;

namespace {

/// Records what the session tells it; `OnPump` runs at each pump, as a
/// user's click or key would be handled there.
class TScriptedView : public TScanView {
public:
    // Keeps the last text shown and records the call.
    void ShowCurrentFile(const std::string& text) override {
        CurrentFile = text;
        Calls.push_back("file " + text);
    }
    void ClearLog() override {
        Log.clear();
        Calls.push_back("clear");
    }
    void AddLogLines(const std::vector<std::string>& lines) override {
        Log.insert(Log.end(), lines.begin(), lines.end());
        Calls.push_back("lines " + std::to_string(lines.size()));
    }
    // Records the buttons as "buttons start -" when idle and "buttons - stop" during a scan.
    void SetButtons(bool startEnabled, bool stopEnabled) override {
        Start = startEnabled;
        Stop = stopEnabled;
        Calls.push_back(std::string("buttons ") + (startEnabled ? "start" : "-") +
                        (stopEnabled ? " stop" : " -"));
    }
    // Keeps a copy of the log and whether the buttons were set for a scan when the box opened, for
    // tests that check what was shown before it.
    void ShowError(const std::string& text) override {
        Errors.push_back(text);
        LogAtError = Log;
        ScanningAtError = !Start && Stop;
        Calls.push_back("error");
    }
    // Counts the pump by kind, then runs OnPump, where the tests act as the user during a scan.
    void PumpEvents(bool postedOnly) override {
        ++(postedOnly ? PostedPumps : FullPumps);
        if (OnPump) OnPump(postedOnly);
    }
    // Counts closes and keeps the log as it was then.
    void Close() override {
        ++Closes;
        LogAtClose = Log;
    }

    std::vector<std::string> Calls, Log, Errors;
    std::vector<std::string> LogAtError;  // the log as the last error box opened
    std::vector<std::string> LogAtClose;  // the log as the window was closed
    bool ScanningAtError = false;         // the buttons as during a scan then
    std::string CurrentFile;
    bool Start = true, Stop = false;
    int FullPumps = 0, PostedPumps = 0, Closes = 0;
    std::function<void(bool postedOnly)> OnPump;
};

/// A clock that moves only when told to.
struct TScriptedClock {
    // Starts at one second, not zero.
    std::chrono::nanoseconds Now{1s};
    // The function captures `this`, so the scripted clock must outlive the session that calls it.
    TSessionClock Clock() {
        return [this] { return Now; };
    }
};

/// A tree of five files in listing order: a virus file, a cut-back source,
/// two clean files and a second virus file.
struct TFixture {
    // Names are chosen so that the name-ordered listing visits a.fas, b.lsp, c.txt, d.txt, e.fas
    // in that order.
    TFixture() {
        Tree.Add("a.fas", Sized(kHead2, 4421));
        Tree.Add("b.lsp", "(setq mine 1)\r\n" + kVirusBody);
        Tree.Add("c.txt", "clean");
        Tree.Add("d.txt", "clean");
        Tree.Add("e.fas", Sized(kHead1, 3055));
        // No threads: every status read is the walk's, in order.
        Session.Walk.ReadAhead = {};
    }
    // A log line as the session writes it: the prefix text followed by the file's full path.
    std::string Line(const char* text, const std::string& name) const { return text + Tree.Path(name); }
    /// Each file takes `perFile`: the clock moves as the walk reads its status.
    void FilesTake(std::chrono::nanoseconds perFile) {
        std::set<std::string> files;
        for (const char* name : {"a.fas", "b.lsp", "c.txt", "d.txt", "e.fas"}) files.insert(Tree.Path(name));
        Fs.Before = [this, perFile, files, before = Fs.Before](TOp op, const std::string& path) mutable {
            before(op, path);
            if (op == TOp::Status && files.erase(path)) Time.Now += perFile;
        };
    }

    TempTree Tree;
    TScriptedPlatform Fs;  // folders listed in name order
    TScriptedView View;
    TScriptedClock Time;
    // Declared last, so the view, the platform and the clock it uses are built before it.
    TScanSession Session{View, Fs, Time.Clock()};
};

}  // namespace

// A full scan of the fixture's five files with no fault.
TEST(ScanSession, AScanLogsEveryActionThenScanCompleteAndReturnsToIdle) {
    TFixture f;
    bool stopEnabledDuringScan = false;
    // Notes whether Stop was enabled and Start disabled at any pump during the scan.
    f.View.OnPump = [&](bool) { stopEnabledDuringScan |= f.View.Stop && !f.View.Start; };
    // Blanks around the text and a trailing separator are removed before the folder is opened.
    f.Session.Start("  " + f.Tree.Root + kPathSeparator + " ");  // trimmed as the directory box is
    EXPECT_TRUE(stopEnabledDuringScan);
    // The clean c.txt and d.txt add no lines; b.lsp gets a "checking" and a "cleaned" line, the
    // virus files one "deleted" each.
    EXPECT_EQ(f.View.Log, (std::vector<std::string>{
                              f.Line(kLogDeleted, "a.fas"), f.Line(kLogChecking, "b.lsp"),
                              f.Line(kLogCleaned, "b.lsp"), f.Line(kLogDeleted, "e.fas"), kLogScanComplete,
                              "Scan result: 5 files, 1 LISP sources, 2 deleted, 1 cleaned, 0 failed "
                              "deletions, 0 could not be read"}));
    // After the scan the box still shows the last file visited.
    EXPECT_EQ(f.View.CurrentFile, f.Tree.Path("e.fas"));
    EXPECT_TRUE(f.View.Start && !f.View.Stop);
    EXPECT_EQ(f.Session.State(), TScanSession::TState::Idle);
    const TScanSession::TCounts& counts = f.Session.Counts();
    EXPECT_EQ(counts.Files, 5u);
    EXPECT_EQ(counts.Sources, 1u);
    EXPECT_EQ(counts.Deleted, 2u);
    EXPECT_EQ(counts.Cleaned, 1u);
    EXPECT_EQ(counts.Failed, 0u);
    EXPECT_EQ(counts.Unreadable, 0u);
    // A new scan clears the log at once; the current-file box keeps the last
    // path until the new scan's first file is shown.
    std::vector<std::string> logBeforeTheWalk = {"not seen"};
    std::string fileBeforeTheWalk;
    // Acts only at the first pump, before the walk, through the mutable `first` flag.
    f.View.OnPump = [&, first = true](bool) mutable {
        if (!std::exchange(first, false)) return;
        logBeforeTheWalk = f.View.Log;
        fileBeforeTheWalk = f.View.CurrentFile;
    };
    // The first scan deleted a.fas, so it is put back; b.lsp is already cut back, so it now gets
    // only a "checking" line.
    f.Tree.Add("a.fas", Sized(kHead2, 4421));
    f.Session.Start(f.Tree.Root);
    // By the first pump the log is already empty, but the file box still holds the earlier scan's
    // last path.
    EXPECT_EQ(logBeforeTheWalk, std::vector<std::string>());
    EXPECT_EQ(fileBeforeTheWalk, f.Tree.Path("e.fas"));
    EXPECT_EQ(f.View.Log,
              (std::vector<std::string>{f.Line(kLogDeleted, "a.fas"), f.Line(kLogChecking, "b.lsp"),
                                        kLogScanComplete, TScanSession::SummaryLine(f.Session.Counts())}));
}

// With each file taking 2 ms, there is a full pump before the walk and one after each file, so the
// pump number says after which file the user acts.
TEST(ScanSession, StopEndsTheScanAfterTheFileInHandAndANestedStartIsIgnored) {
    struct Case {
        const char* what;
        int atFullPump;  // the pump at which the user acts (1: before the walk)
        bool stop;       // Stop is pressed
        bool thenStart;  // then Start (queued behind the Stop, or during the scan)
        std::size_t files;
        const char* shown;  // the file in the current-file box at the end ("" none)
    };
    const Case cases[] = {
        {"Stop before the walk", 1, true, false, 0, ""},
        {"Stop after the first file", 2, true, false, 1, "a.fas"},
        {"Stop after the second file, with Start queued behind", 3, true, true, 2, "b.lsp"},
        {"Start during the scan", 3, false, true, 5, "e.fas"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFixture f;
        int pumps = 0, starts = 0;
        f.View.OnPump = [&](bool postedOnly) {
            // Only full pumps are counted, and the user acts at exactly one of them.
            if (postedOnly || ++pumps != c.atFullPump) return;
            if (c.stop) {
                // Pressing Stop returns the buttons to idle at once, while the session stays
                // Stopping until the file in hand is done.
                f.Session.Stop();
                EXPECT_TRUE(f.View.Start && !f.View.Stop) << "the buttons return to idle at once";
                EXPECT_EQ(f.Session.State(), TScanSession::TState::Stopping);
            }
            if (c.thenStart) {
                // A Start while a scan runs, or is stopping, does not begin a second scan: the log
                // is cleared only once.
                f.Session.Start(f.Tree.Root);
                ++starts;
            }
        };
        // Every file takes 2 ms: the window's events are taken after each.
        f.FilesTake(2ms);
        f.Session.Start(f.Tree.Root);
        EXPECT_EQ(f.Session.Counts().Files, c.files);
        ASSERT_GE(f.View.Log.size(), 2u);
        // The line before the summary is "scan complete" even when the scan was stopped.
        EXPECT_EQ(f.View.Log[f.View.Log.size() - 2], kLogScanComplete) << "a stopped scan is complete too";
        EXPECT_EQ(f.View.Log.back(), TScanSession::SummaryLine(f.Session.Counts()));
        EXPECT_EQ(std::count(f.View.Calls.begin(), f.View.Calls.end(), "clear"), 1) << "no nested scan";
        // When Stop came before the walk, no file was shown, so the box is empty.
        EXPECT_EQ(f.View.CurrentFile, *c.shown ? f.Tree.Path(c.shown) : "");
        EXPECT_EQ(f.Session.State(), TScanSession::TState::Idle);
        EXPECT_TRUE(f.View.Start && !f.View.Stop);
        EXPECT_EQ(starts, c.thenStart ? 1 : 0);
    }
}

// Each case presses Esc once with the given modifier and focus state.
TEST(ScanSession, EscapeStopsOnlyWhenStopIsEnabledAndTheLogBoxDoesNotHaveTheFocus) {
    struct Case {
        const char* what;
        bool modified, logBoxFocused, duringScan;
        bool stops;
    };
    const Case cases[] = {
        {"plain Esc during a scan", false, false, true, true},
        {"Shift, Ctrl or Alt held", true, false, true, false},
        {"the log box has the focus", false, true, true, false},
        {"no scan: Stop is not enabled", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFixture f;
        bool pressed = false;
        f.View.OnPump = [&](bool postedOnly) {
            // Presses only once, at the first full pump, which comes before the walk.
            if (postedOnly || pressed) return;
            pressed = true;
            f.Session.EscapePressed(c.modified, c.logBoxFocused);
        };
        if (c.duringScan) {
            f.Session.Start(f.Tree.Root);
            // Escape at that first pump stops the scan before any file, so 0 files; otherwise all
            // five are checked.
            EXPECT_EQ(f.Session.Counts().Files, c.stops ? 0u : 5u);
        } else {
            // When idle, the press leads to no call on the view at all.
            f.Session.EscapePressed(c.modified, c.logBoxFocused);
            EXPECT_TRUE(f.View.Calls.empty());
        }
    }
}

// A close request while idle closes at once; during a scan it waits for the end.
TEST(ScanSession, ACloseRequestDuringAScanClosesTheWindowWhenTheScanIsOver) {
    TFixture f;
    EXPECT_TRUE(f.Session.CloseRequested()) << "idle: the window closes at once";
    bool asked = false;
    f.View.OnPump = [&](bool postedOnly) {
        if (postedOnly || asked) return;
        asked = true;
        // During the scan the request returns false and does not close the window yet.
        EXPECT_FALSE(f.Session.CloseRequested()) << "during the scan the request is only noted";
        EXPECT_EQ(f.View.Closes, 0);
        EXPECT_TRUE(!f.View.Start && f.View.Stop) << "Stop stays usable";
    };
    f.Session.Start(f.Tree.Root);
    // The scan runs through all five files despite the pending close.
    EXPECT_EQ(f.Session.Counts().Files, 5u) << "the scan is not cut short by the request";
    // The window is closed exactly once, after the summary is logged.
    EXPECT_EQ(f.View.Closes, 1);
    ASSERT_FALSE(f.View.LogAtClose.empty());
    EXPECT_EQ(f.View.LogAtClose.back(), TScanSession::SummaryLine(f.Session.Counts()))
        << "closed once the scan's end is logged";
}

// f.fas comes after e.fas, so it shows whether the walk goes on after the failure.
TEST(ScanSession, AnErrorIsShownInABoxNamingTheFileThenLoggedAndStopBringsTheButtonsBackToIdle) {
    TFixture f;
    f.Tree.Add("f.fas", Sized(kHead2, 4421));
    // Reading e.fas fails with code 5.
    f.Fs.Fail(TOp::Read, f.Tree.Path("e.fas"), 5);
    f.Session.Start(f.Tree.Root);
    // Five files are counted, e.fas included; f.fas is never reached and stays on disk.
    EXPECT_EQ(f.Session.Counts().Files, 5u) << "the rest of the tree is not visited";
    EXPECT_TRUE(f.Tree.Exists("f.fas"));
    const std::string ended =
        std::string(TScanSession::kEndedOnError) + f.Tree.Path("e.fas") + ": File access denied";
    EXPECT_EQ(f.View.Errors, std::vector<std::string>{ended + "."});
    const std::vector<std::string> before = {f.Line(kLogDeleted, "a.fas"), f.Line(kLogChecking, "b.lsp"),
                                             f.Line(kLogCleaned, "b.lsp")};
    // When the box opened, the log held only what was written before e.fas.
    EXPECT_EQ(f.View.LogAtError, before) << "the log keeps what was written before the failure";
    EXPECT_TRUE(f.View.ScanningAtError);
    // Instead of "scan complete", the log ends with the error line and the summary.
    EXPECT_EQ(f.View.Log, (std::vector<std::string>{before[0], before[1], before[2], ended,
                                                    TScanSession::SummaryLine(f.Session.Counts())}))
        << "no scan complete: the log says how the scan ended";
    const auto box = std::find(f.View.Calls.begin(), f.View.Calls.end(), "error");
    ASSERT_NE(box, f.View.Calls.end());
    // The two lines, the error and the summary, are added in one call right after the box.
    EXPECT_EQ(std::find(box, f.View.Calls.end(), "lines 2"), box + 1) << "logged once the box is closed";
    EXPECT_EQ(f.View.CurrentFile, f.Tree.Path("e.fas")) << "the box shows the file that failed";
    EXPECT_EQ(f.Session.State(), TScanSession::TState::Idle);
    // The session is already Idle, but the buttons keep their scan state until Stop is pressed.
    EXPECT_TRUE(!f.View.Start && f.View.Stop) << "the buttons stay as during the scan";
    f.Session.Stop();
    EXPECT_TRUE(f.View.Start && !f.View.Stop);
    // A new scan runs normally.
    f.Fs.Heal(TOp::Read, f.Tree.Path("e.fas"));
    f.Session.Start(f.Tree.Root);
    EXPECT_EQ(f.View.Errors.size(), 1u);
    ASSERT_GE(f.View.Log.size(), 4u);
    // The new scan deletes e.fas and f.fas and ends with "scan complete" and the summary.
    EXPECT_EQ(f.View.Log[f.View.Log.size() - 4], f.Line(kLogDeleted, "e.fas"));
    EXPECT_EQ(f.View.Log[f.View.Log.size() - 3], f.Line(kLogDeleted, "f.fas"));
    EXPECT_EQ(f.View.Log[f.View.Log.size() - 2], kLogScanComplete);
    EXPECT_TRUE(f.View.Start && !f.View.Stop);
}

// The error's message contains the file name, which must appear only escaped.
TEST(ScanSession, AnErrorMessageThatNamesAFileShowsItsNameEscapedInTheBoxAndTheLog) {
    // The copy-line removal cannot write its new file: its message names the
    // source, whose name holds a C1 control, a right-to-left override and,
    // where names may, a line break.
#ifdef _WIN32
    const std::string name =
        "a\xC2\x85"
        "b\xE2\x80\xAE.lsp";
#else
    // The name holds a C1 control, a line break and a right-to-left override.
    const std::string name = "a\xC2\x85\nb\xE2\x80\xAE.lsp";
#endif
    TempTree tree({{name, "(setq x 1)\r\n" + kVirusCopyLine + "\r\n"}});
    TScriptedPlatform fs;
    // Creating the temporary file in the root fails with code 5, so the copy-line removal cannot
    // write its new file.
    fs.Fail(TOp::CreateTempFile, tree.Root, 5);
    TScriptedView view;
    // Built with no clock given; read-ahead is cleared so the walk runs in this thread.
    TScanSession session(view, fs);
    session.Walk.ReadAhead = {};
    session.Start(tree.Root);

    ASSERT_EQ(view.Errors.size(), 1u);
    // Three lines in the log show the name's line break did not split the error line.
    ASSERT_EQ(view.Log.size(), 3u) << "checking, the error, the summary: one line each";
    const std::string& ended = view.Log[1];
    EXPECT_EQ(ended.rfind(TScanSession::kEndedOnError, 0), 0u);
    // The error line contains the path in the form EscapePath gives it.
    EXPECT_NE(ended.find(EscapePath(tree.Path(name))), std::string::npos) << ended;
    // The box text is made from the same error line.
    EXPECT_EQ(view.Errors[0], ErrorBoxText(ended));
    for (const std::string& shown : {ended, view.Errors[0]}) {
        // None of the raw control sequences from the name appear in the log line or the box.
        for (const char* raw : {"\n", "\xC2\x85", "\xE2\x80\xAE"})
            EXPECT_EQ(shown.find(raw), std::string::npos) << shown;
    }
}

// How often the current file is shown and the window's events are taken depends on how much
// scripted time each file takes.
TEST(ScanSession, TheWindowIsBroughtUpToDateAndTakesItsEventsAtMostAsOftenAsItsIntervalsAllow) {
    struct Case {
        const char* what;
        std::chrono::nanoseconds perFile;
        std::size_t progressShown;  // current-file updates, the one at the end included
        int fullPumps;              // the one before the walk included
    };
    const Case cases[] = {
        {"files of 20 ms: progress after the first and fourth, events after each", 20ms, 3, 6},
        {"files of 0.4 ms: progress after the first, events after the third", 400us, 2, 2},
        {"files of 60 ms: everything after each file", 60ms, 5, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFixture f;
        f.FilesTake(c.perFile);
        f.Session.Start(f.Tree.Root);
        // Counts the calls that showed a current file, the final one included.
        const auto shown = std::count_if(f.View.Calls.begin(), f.View.Calls.end(),
                                         [](const std::string& call) { return call.starts_with("file "); });
        EXPECT_EQ(static_cast<std::size_t>(shown), c.progressShown);
        EXPECT_EQ(f.View.FullPumps, c.fullPumps);
        // There is one pump before the walk and one after each of the five files, either full or
        // posted-only.
        EXPECT_EQ(f.View.FullPumps + f.View.PostedPumps, 6) << "the posted events after every file";
        EXPECT_EQ(f.View.Log.back(), TScanSession::SummaryLine(f.Session.Counts()))
            << "the end shows everything";
    }
}

// A folder whose listing fails is logged, counted as unreadable, and the scan goes on.
TEST(ScanSession, FoldersThatCannotBeReadAreLoggedAndCountedAndTheScanGoesOn) {
    TFixture f;
    f.Tree.Add("sub/x.txt", "clean");
    // Listing "sub" fails with code 5, so sub/x.txt is never seen.
    f.Fs.Fail(TOp::List, f.Tree.Path("sub"), 5);
    f.Session.Start(f.Tree.Root);
    EXPECT_EQ(f.Session.Counts().Unreadable, 1u);
    // Only the five top-level files are counted.
    EXPECT_EQ(f.Session.Counts().Files, 5u);
    const std::string line = std::string(kLogUnreadable) + f.Tree.Path("sub") + ": " + ErrorTextOf(5);
    // The line names the folder and the platform's text for code 5.
    EXPECT_NE(std::find(f.View.Log.begin(), f.View.Log.end(), line), f.View.Log.end());
    // The scan still ends as complete.
    EXPECT_EQ(f.View.Log[f.View.Log.size() - 2], kLogScanComplete);
}

TEST(ScanSession, TheWalkStartsAtTheFolderTheDirectoryBoxNames) {
    // The box's text is trimmed as the walker's DirectoryFromText tests show;
    // here, the session walks what that leaves, or the root for a bare
    // separator. "ROOT" stands for the tree; the roots cannot be opened here,
    // so nothing outside the tree is walked.
    const std::string sep(1, kPathSeparator);
    struct Case {
        const char* what;
        std::string box, opened;
        bool walksTheTree;
    };
    const Case cases[] = {
        {"as typed", "ROOT", "ROOT", true},
        {"blanks around, a separator at the end", " \tROOT" + sep + " \n", "ROOT", true},
        {"only one separator removed", "ROOT" + sep + sep, "ROOT" + sep, true},
        {"the root, as typed", sep, sep, false},
#ifdef _WIN32
        {"a drive's root", "C:\\", "C:", false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFixture f;
        // Opening the bare separator and "C:" fails, so the root cases stop at the opening and
        // walk nothing.
        f.Fs.Fail(TOp::OpenFolder, sep);
        f.Fs.Fail(TOp::OpenFolder, "C:");
        // Replaces the first "ROOT" with the tree's path.
        auto expand = [&](std::string text) {
            if (const std::size_t at = text.find("ROOT"); at != std::string::npos)
                text.replace(at, 4, f.Tree.Root);
            return text;
        };
        f.Session.Start(expand(c.box));
        const std::string opened = expand(c.opened);
        ASSERT_FALSE(f.Fs.Calls.empty());
        // The first platform call opens the folder the trimmed text names, e.g. "ROOT//" keeps one
        // separator.
        EXPECT_EQ(f.Fs.Calls.front(), "OpenFolder " + opened);
        EXPECT_EQ(f.Session.Counts().Files, c.walksTheTree ? 5u : 0u);
        EXPECT_EQ(f.View.Errors.size(), c.walksTheTree ? 0u : 1u);
        if (!c.walksTheTree) {
            // The box starts with the cannot-open text and the folder as opened, followed by ": ".
            EXPECT_EQ(f.View.Errors[0].rfind(TScanSession::kCannotOpenDirectory + opened + ": ", 0), 0u);
        }
    }
}

// Empty or blank text never starts a scan; a folder that cannot be opened does, but fails at once.
TEST(ScanSession, NoFolderToScanIsSaidInABoxAndNothingIsScannedOrCalledComplete) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
        bool scanStarted;  // the folder was read from the box
    };
    TempTree tree;
    const std::string missing = tree.Path("no such folder");
    // Pasted text may hold a NUL byte; the system would take the folder
    // before it, here the tree, for the one named.
    const std::string withNul = tree.Root + std::string(1, '\0') + kPathSeparator + "elsewhere";
    const Case cases[] = {
        {"an empty box", "", TScanSession::kEmptyDirectory, false},
        {"a box of blanks", " \t ", TScanSession::kEmptyDirectory, false},
        {"a folder that does not exist", missing,
         ErrorBoxText(TScanSession::kCannotOpenDirectory + missing + ": " + ErrorTextOf(2)), true},
        {"a name holding a NUL byte", withNul,
         ErrorBoxText(TScanSession::kCannotOpenDirectory + EscapePath(withNul) + ": " +
                      InOutErrorMessage(kIoInvalidFilename)),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFixture f;
        // What an earlier scan left in the box.
        f.View.CurrentFile = "an earlier file";
        f.Session.Start(c.text);
        EXPECT_EQ(f.View.Errors, std::vector<std::string>{c.error});
        EXPECT_TRUE(f.View.Log.empty()) << "no scan complete";
        // A started scan clears the box before it fails; an empty box never starts one, so the
        // text stays.
        EXPECT_EQ(f.View.CurrentFile, c.scanStarted ? "" : "an earlier file");
        EXPECT_EQ(f.Session.State(), TScanSession::TState::Idle);
        EXPECT_TRUE(f.View.Start && !f.View.Stop);
        EXPECT_EQ(f.Session.Counts().Files, 0u);
    }
}

// Each case gives the work area's left, top, right and bottom edges.
TEST(ScanWindowPlacement, TheDesignedPlaceUnlessItRunsOffTheScreenThenJustEnoughNearer) {
    struct Case {
        const char* what;
        int areaLeft, areaTop, areaRight, areaBottom;
        TWindowPosition expected;
    };
    // The window is 700 x 480 with frame, designed at (434, 210).
    const Case cases[] = {
        {"a large screen: as designed", 0, 0, 1920, 1080, {434, 210}},
        {"exactly fits", 0, 0, 1134, 690, {434, 210}},
        {"1024 x 700: moved left and up just enough", 0, 0, 1024, 700, {324, 210}},
        {"1024 x 660 with a taskbar of 40 above: moved down too", 0, 40, 1024, 660, {324, 180}},
        {"a work area starting right of the design", 500, 0, 1920, 1080, {500, 210}},
        {"smaller than the window: its top left corner", 0, 0, 640, 400, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The window ends at 434 + 700 = 1134 and 210 + 480 = 690. On 1024 x 700 it moves left to
        // 1024 - 700 = 324 and keeps its top; with the area from 40 to 660 its top becomes 660 -
        // 480 = 180. An area starting at 500 moves it right to 500; an area smaller than the
        // window puts it at the area's top left corner.
        const TWindowPosition at =
            FitOnScreen(434, 210, 700, 480, c.areaLeft, c.areaTop, c.areaRight, c.areaBottom);
        EXPECT_EQ(at.Left, c.expected.Left);
        EXPECT_EQ(at.Top, c.expected.Top);
    }
}
