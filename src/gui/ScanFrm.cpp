// The scan window: a thin front end that hands the directory box to the walker
// and each file to the checks, showing the file in hand and the log.
#include "ScanFrm.h"

#include "base/Text.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QScreen>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTranslator>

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
    // The box breaks a line at a line or paragraph separator, which a file
    // name may hold: written as escaped bytes, as the log writes other
    // characters that would change how a line reads.
    QString text = QString::fromUtf8(line);
    text.replace(QChar::LineSeparator, QLatin1String("\\xE2\\x80\\xA8"));
    text.replace(QChar::ParagraphSeparator, QLatin1String("\\xE2\\x80\\xA9"));
    Pending_ += text;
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

bool LoadQtTranslations(QCoreApplication& app) {
    if (!ChineseMessages()) return false;
    // Debian's qt6-translations-l10n; owned by the application from here on.
    auto* translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

TScanWindow::TScanWindow(TPlatform& Fs, QWidget* Parent)
    : QWidget(Parent), Session(*this, Fs), Log_(nullptr) {
    InitWindowResources();
    setupUi(this);
    Log_ = TMemoLog(LogBox);
    // A fixed dialog frame: title, system menu and close box only.
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setBackgroundRole(QPalette::Button);
    // Where it was designed, unless that runs off the screen: then just
    // enough nearer, so that all of it is seen.
    const QRect area = screen() ? screen()->availableGeometry() : QRect();
    const TWindowPosition at = area.isValid()
                                   ? FitOnScreen(kDesignLeft, kDesignTop, width(), height(), area.left(),
                                                 area.top(), area.right() + 1, area.bottom() + 1)
                                   : TWindowPosition{kDesignLeft, kDesignTop};
    move(at.Left, at.Top);
    LogBox->setFocus();

    connect(StartButton, &QPushButton::clicked, this, &TScanWindow::StartClicked);
    connect(StopButton, &QPushButton::clicked, this, &TScanWindow::StopClicked);
    connect(BrowseButton, &QPushButton::clicked, this, &TScanWindow::BrowseClicked);

    AppendTitleSuffix();
}

void TScanWindow::AppendTitleSuffix() {
    setWindowTitle(windowTitle() + QString::fromUtf8(kTitleSuffix));
}

void TScanWindow::StartClicked() {
    Session.Start(DirectoryBox->text().toUtf8().toStdString());
}

void TScanWindow::StopClicked() {
    Session.Stop();
}

void TScanWindow::BrowseClicked() {
    // The dialog opens at the folder in the box when there is one (the root
    // for the designed "/"); cancelled, it leaves the box as it was.
    const QString inBox = QString::fromStdString(StartingFolder(DirectoryBox->text().toUtf8().toStdString()));
    const QString chosen = OnBrowseFolder(!inBox.isEmpty() && QDir(inBox).exists() ? inBox : QString());
    if (!chosen.isEmpty()) DirectoryBox->setText(chosen);
}

void TScanWindow::ShowCurrentFile(const std::string& text) {
    CurrentFileBox->setText(QString::fromUtf8(text));
}

void TScanWindow::ClearLog() {
    Log_.Clear();
}

void TScanWindow::AddLogLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) Log_.Add(line);
    Log_.Flush();
}

void TScanWindow::SetButtons(bool startEnabled, bool stopEnabled) {
    SetButtonEnabled(StartButton, startEnabled);
    SetButtonEnabled(StopButton, stopEnabled);
}

void TScanWindow::ShowError(const std::string& text) {
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), QString::fromUtf8(text), QMessageBox::Ok,
                    this);
    // A file name may read as markup; the box shows it as it is.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void TScanWindow::PumpEvents(bool postedOnly) {
    if (postedOnly)
        QCoreApplication::sendPostedEvents();
    else
        QCoreApplication::processEvents();
}

void TScanWindow::Close() {
    close();
}

void TScanWindow::SetButtonEnabled(QWidget* Button, bool Enabled) {
    // A disabled control hands the focus to the window itself, from where Esc
    // still reaches Stop; Qt would pass it on to the next control instead.
    if (!Enabled && focusWidget() == Button) setFocus();
    Button->setEnabled(Enabled);
}

void TScanWindow::keyPressEvent(QKeyEvent* Event) {
    const bool modified = Event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    switch (Event->key()) {
        case Qt::Key_Escape: Session.EscapePressed(modified, focusWidget() == LogBox); return;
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

void TScanWindow::closeEvent(QCloseEvent* Event) {
    // During a scan the request is only noted; the session closes the window
    // once the scan is over.
    if (!Session.CloseRequested()) {
        Event->ignore();
        return;
    }
    QWidget::closeEvent(Event);
}

}  // namespace vantrel
