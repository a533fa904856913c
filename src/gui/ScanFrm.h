// The scan window: the directory box, the current-file box, the scan log and
// the Start, Stop and browse buttons, over the scanning core.
#pragma once

#include "platform/Platform.h"
#include "scan/ScanSession.h"
#include "ui_ScanFrm.h"

#include <QCoreApplication>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QFileDialog;
class QPlainTextEdit;

namespace vantrel {

/// The scan log shown in a multi-line text box. Lines are gathered and added
/// to the box, which then scrolls to the last one, when Flush is called: the
/// box lays out each addition at once, which a scan cannot afford per line.
class TMemoLog {
public:
    explicit TMemoLog(QPlainTextEdit* memo) : Memo_(memo) {}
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

/// Under a Chinese locale (see ChineseMessages), installs Qt's own Chinese
/// texts for its dialogs (the folder dialog, the message boxes' buttons)
/// into `app`. False when they are not installed (or not needed).
bool LoadQtTranslations(QCoreApplication& app);

/// Prepares a folder dialog as it opens: preselects `InitialPath` unless it is empty.
void BrowseCallback(QFileDialog& Dialog, const QString& InitialPath);

/// The application title for a program file: its name up to the first dot, the
/// first character upper-cased and every other one lower-cased ("vantrel" -> "Vantrel").
QString ApplicationTitle(const QString& ProgramFile);
/// The application title of the running program.
QString ApplicationTitle();

/// The main window, a view of its scan session. A scan runs inside
/// StartClicked on the window's thread; between two files the session hands
/// the window its events, so Stop, the browse button and a close request act
/// between two files.
class TScanWindow : public QWidget, public Ui::TScanWindow, private TScanView {
    Q_OBJECT

public:
    explicit TScanWindow(TPlatform& Fs = DefaultPlatform(), QWidget* Parent = nullptr);

    /// Start: scans the directory in the directory box.
    void StartClicked();
    /// Stop: ends the running scan after the file in hand.
    void StopClicked();
    /// Browse: puts the folder chosen in the dialog into the directory box.
    void BrowseClicked();

    /// The folder dialog used by BrowseClicked; tests replace it.
    std::function<QString(const QString& InitialPath)> OnBrowseFolder = BrowseFolder;

    TScanSession Session;

protected:
    void keyPressEvent(QKeyEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    void ShowCurrentFile(const std::string& text) override;
    void ClearLog() override;
    void AddLogLines(const std::vector<std::string>& lines) override;
    void SetButtons(bool startEnabled, bool stopEnabled) override;
    void ShowError(const std::string& text) override;
    void PumpEvents(bool postedOnly) override;
    void Close() override;
    void SetButtonEnabled(QWidget* Button, bool Enabled);
    /// Appends " BY JVQ" to the designed title, once, as the window is created.
    void AppendTitleSuffix();

    TMemoLog Log_;
};

}  // namespace vantrel
