// The scan window: the directory box, the current-file box, the scan log and
// the Start, Stop and browse buttons, over the scanning core.
#pragma once

#include "DirScanUtil.h"
#include "FileActions.h"
#include "Platform.h"
#include "ScanLog.h"
#include "ui_ScanFrm.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <string>

class QFileDialog;
class QPlainTextEdit;

namespace vantrel {

/// The scan log shown in a multi-line text box. Lines are gathered and added
/// to the box, which then scrolls to the last one, when Flush is called: the
/// box lays out each addition at once, which a scan cannot afford per line.
class TMemoLog : public TScanLog {
public:
    explicit TMemoLog(QPlainTextEdit* memo) : Memo_(memo) {}
    void Report(const TScanEvent& event) override {
        Add(LogLine(event));
        if (const std::string note = BackupNoteLine(event); !note.empty()) Add(note);
    }
    void Add(const std::string& line);
    /// Puts the gathered lines into the box.
    void Flush();
    void Clear();

private:
    QPlainTextEdit* Memo_;
    QString Pending_;
    bool HasPending_ = false;
};

/// Shows the folder dialog modally, owned by the active window, with
/// `InitialPath` preselected when it is not empty. Returns the chosen folder,
/// or an empty string when the user cancels.
QString BrowseFolder(const QString& InitialPath);

/// Prepares a folder dialog as it opens: preselects `InitialPath` unless it is empty.
void BrowseCallback(QFileDialog& Dialog, const QString& InitialPath);

/// The application title for a program file: its name up to the first dot, the
/// first character upper-cased and every other one lower-cased ("vantrel" -> "Vantrel").
QString ApplicationTitle(const QString& ProgramFile);
/// The application title of the running program.
QString ApplicationTitle();

/// The main window. A scan runs inside Button1Click on the window's thread;
/// after each file the pending events are processed, so Stop, the browse button
/// and a close request act between two files.
class TForm1 : public QWidget, public Ui::TForm1 {
    Q_OBJECT

public:
    explicit TForm1(TPlatform& Fs = DefaultPlatform(), QWidget* Parent = nullptr);

    void FormCreate();
    /// Start: scans the directory in the directory box.
    void Button1Click();
    /// Stop: ends the running scan after the file in hand.
    void Button2Click();
    /// Browse: puts the folder chosen in the dialog into the directory box.
    void Button3Click();
    /// The per-file step of a scan; `Found` is where the checks act.
    void FileFound(const TFileInfo& Info, const TFoundFile& Found);
    /// Runs the checks on one file, logging into Memo1.
    void CheckFile(const TFileInfo& Info, const TFoundFile& Found);

    /// The folder dialog used by Button3Click; tests replace it.
    std::function<QString(const QString& InitialPath)> OnBrowseFolder = BrowseFolder;

    /// How often, at most, the current-file box and the log take news of the
    /// scan (and so are repainted) while it runs.
    static constexpr int kProgressIntervalMs = 50;
    /// How often, at most, a scan takes the window system's events (Stop,
    /// Esc, a close request, repaints) between two files. At the end of a
    /// scan, stopped or failed or not, control returns to the message loop.
    static constexpr qint64 kEventIntervalNs = 1000 * 1000;

protected:
    void keyPressEvent(QKeyEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    void ProcessMessages();
    /// Brings ScanName and Memo1 up to date with the scan.
    void ShowProgress();
    void ShowErrorBox(const std::string& Message);
    void SetButtonEnabled(QWidget* Button, bool Enabled);

    TPlatform& Fs_;
    TMemoLog Log_;
    // What the family rules learn during one scan, for its later files.
    TFamilyLearning Learning_;
    bool Scanning_ = false;
    // Stop pressed during this scan, also before its walk began; the walk never clears it.
    std::atomic<bool> StopPressed_{false};
    bool CloseRequested_ = false;
    std::string CurrentFile_;  // the file in hand; ScanName takes it in ShowProgress
    bool CurrentFileShown_ = true;
    QElapsedTimer ProgressShown_;
    QElapsedTimer EventsProcessed_;
};

}  // namespace vantrel
