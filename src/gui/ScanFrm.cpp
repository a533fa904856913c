// The scan window: a thin front end that hands the directory box to the walker
// and each file to the checks, showing the file in hand and the log.
#include "ScanFrm.h"

#include "Checks.h"
#include "Errors.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include <exception>

// Resources in a static library are registered by hand, outside any namespace.
static void InitWindowResources() {
    Q_INIT_RESOURCE(vantrel);
}

namespace vantrel {

namespace {

constexpr int kDesignLeft = 434;
constexpr int kDesignTop = 210;
const char kTitleSuffix[] = " BY JVQ";
const char kBrowseTitle[] = "请选择需要扫描的目录";

}  // namespace

void TMemoLog::Add(const std::string& line) {
    if (HasPending_) Pending_ += QLatin1Char('\n');
    Pending_ += QString::fromUtf8(line);
    HasPending_ = true;
}

void TMemoLog::Flush() {
    if (!HasPending_) return;
    Memo_->appendPlainText(Pending_);
    Pending_.clear();
    HasPending_ = false;
    QScrollBar* bar = Memo_->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void TMemoLog::Clear() {
    Pending_.clear();
    HasPending_ = false;
    Memo_->clear();
}

QString ApplicationTitle(const QString& ProgramFile) {
    const QString name = QFileInfo(ProgramFile).fileName().section(QLatin1Char('.'), 0, 0);
    return name.left(1).toUpper() + name.mid(1).toLower();
}

QString ApplicationTitle() {
    return ApplicationTitle(QCoreApplication::applicationFilePath());
}

void BrowseCallback(QFileDialog& Dialog, const QString& InitialPath) {
    if (!InitialPath.isEmpty()) Dialog.setDirectory(InitialPath);
}

QString BrowseFolder(const QString& InitialPath) {
    QFileDialog dialog(QApplication::activeWindow(), QString::fromUtf8(kBrowseTitle));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    BrowseCallback(dialog, InitialPath);
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.first();
}

TForm1::TForm1(TPlatform& Fs, QWidget* Parent) : QWidget(Parent), Fs_(Fs), Log_(nullptr) {
    InitWindowResources();
    setupUi(this);
    Log_ = TMemoLog(Memo1);
    // A fixed dialog frame: title, system menu and close box only.
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setBackgroundRole(QPalette::Button);
    move(kDesignLeft, kDesignTop);
    Memo1->setFocus();

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);

    FormCreate();
}

void TForm1::FormCreate() {
    setWindowTitle(windowTitle() + QString::fromUtf8(kTitleSuffix));
}

void TForm1::Button1Click() {
    // A Start click that was queued behind Stop reaches here while the stopped
    // scan is still unwinding; starting a nested scan would revive the old one.
    if (Scanning_) return;
    Scanning_ = true;
    StopPressed_ = false;
    SetButtonEnabled(Button1, false);
    SetButtonEnabled(Button2, true);
    Log_.Clear();
    Learning_ = {};
    ProcessMessages();
    EventsProcessed_.start();

    const std::string directory = ScanDirectoryFromText(FileDir->text().toUtf8().toStdString());
    auto onFileFound = [this](const TFileInfo& info, const TFoundFile& found) { FileFound(info, found); };
    try {
        TWalkOptions walk;
        walk.Stop = &StopPressed_;
        walk.ReadAhead = CheckReadAhead();
        ScanDirectory(directory, onFileFound, Fs_, walk);
        Scanning_ = false;
        Log_.Add(kLogScanComplete);
        ShowProgress();
        SetButtonEnabled(Button1, true);
        SetButtonEnabled(Button2, false);
    } catch (const std::exception& error) {
        // The box shows the file that failed; the buttons stay as while
        // scanning, and Stop brings the window back to idle.
        ShowProgress();
        Scanning_ = false;
        ShowErrorBox(error.what());
    }
    if (CloseRequested_) close();
}

void TForm1::Button2Click() {
    SetButtonEnabled(Button1, true);
    SetButtonEnabled(Button2, false);
    StopPressed_ = true;
    StopScan();
}

void TForm1::Button3Click() {
    FileDir->setText(OnBrowseFolder(QString()));
}

void TForm1::FileFound(const TFileInfo& Info, const TFoundFile& Found) {
    CurrentFile_.assign(Info.Dir).append(1, kPathSeparator).append(Info.Name);
    CurrentFileShown_ = false;
    CheckFile(Info, Found);
    // Laying out the box's text and the log's lines for every file would cost
    // more than the scan itself, so they are brought up to date (and painted)
    // at most every kProgressIntervalMs; the events are processed every time.
    if (!ProgressShown_.isValid() || ProgressShown_.elapsed() >= kProgressIntervalMs) {
        ShowProgress();
        ProgressShown_.restart();
    }
    // Asking the window system for its events costs a system call, more than
    // most files' checks: it is done once a millisecond at most, which nobody
    // can tell from after every file. Events posted inside the program (a
    // queued click, a close request) cost none to look at: they are delivered
    // after every file.
    if (EventsProcessed_.nsecsElapsed() >= kEventIntervalNs) {
        ProcessMessages();
        EventsProcessed_.start();
    } else {
        QCoreApplication::sendPostedEvents();
    }
}

void TForm1::ShowProgress() {
    if (!CurrentFileShown_) {
        ScanName->setText(QString::fromUtf8(EscapePath(CurrentFile_)));
        CurrentFileShown_ = true;
    }
    Log_.Flush();
}

void TForm1::CheckFile(const TFileInfo& Info, const TFoundFile& Found) {
    TCheckOptions options;
    options.Learning = &Learning_;
    vantrel::CheckFile(Info, Found, Log_, options);
}

void TForm1::ProcessMessages() {
    QCoreApplication::processEvents();
}

void TForm1::ShowErrorBox(const std::string& Message) {
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), QString::fromUtf8(ErrorBoxText(Message)),
                    QMessageBox::Ok, this);
    box.exec();
}

void TForm1::SetButtonEnabled(QWidget* Button, bool Enabled) {
    // A disabled control hands the focus to the window itself, from where Esc
    // still reaches Stop; Qt would pass it on to the next control instead.
    if (!Enabled && focusWidget() == Button) setFocus();
    Button->setEnabled(Enabled);
}

void TForm1::keyPressEvent(QKeyEvent* Event) {
    const bool modified = Event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    switch (Event->key()) {
        case Qt::Key_Escape:
            // The log box keeps Esc for itself.
            if (!modified && Button2->isEnabled() && focusWidget() != Memo1) Button2->click();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
                button->click();
                return;
            }
            break;
        default: break;
    }
    QWidget::keyPressEvent(Event);
}

void TForm1::closeEvent(QCloseEvent* Event) {
    // During a scan the request is only noted; Button1Click closes the window
    // once the scan is over.
    if (Scanning_) {
        CloseRequested_ = true;
        Event->ignore();
        return;
    }
    QWidget::closeEvent(Event);
}

}  // namespace vantrel
