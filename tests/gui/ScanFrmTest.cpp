// The scan window as a view of its scan session: its design, each session
// call landing on its widget, clicks and keys reaching the session through
// Qt's event loop, closing, the error box and the folder picker. What the
// session does with them is tested with it (ScanSessionTest.cpp).
#include "base/Errors.h"
#include "base/Text.h"
#include "ScanFrm.h"
#include "ScriptedPlatform.h"
#include "TempTree.h"
#include "VirusBytes.h"

#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <QTranslator>
#include <QWindow>
#include <QtTest>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace vantrel;
using namespace vantrel::testing;

namespace {

/// A file of a listed virus size whose head matches no virus head: its head is
/// read, and nothing is done to it.
const std::string kCleanCandidate(4421, 'x');
/// A known virus file: listed size, known head.
const std::string kVirusFile = Sized(kHead2, 4421);

/// Posts a left click to `widget`: it is delivered when the window next
/// processes its events, as a user's click would be.
void PostClick(QWidget* widget) {
    const QPointF pos = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(pos);
    QCoreApplication::postEvent(widget, new QMouseEvent(QEvent::MouseButtonPress, pos, global, Qt::LeftButton,
                                                        Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(widget, new QMouseEvent(QEvent::MouseButtonRelease, pos, global,
                                                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
}

/// Posts a key press and release to the object that has the keyboard focus.
void PostKey(int key, Qt::KeyboardModifiers modifiers) {
    QObject* target = QGuiApplication::focusObject();
    QVERIFY(target);
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, key, modifiers));
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, key, modifiers));
}

/// A window over a temporary tree of candidate files a.fas .. e.fas, shown and
/// active, its directory box naming the tree.
struct TWindow {
    explicit TWindow(std::initializer_list<TFileRow> rows = {{"a.fas", kCleanCandidate},
                                                             {"b.fas", kCleanCandidate},
                                                             {"c.fas", kCleanCandidate},
                                                             {"d.fas", kCleanCandidate},
                                                             {"e.fas", kCleanCandidate}})
        : Tree(rows), Form(Fs) {
        Form.DirectoryBox->setText(QString::fromStdString(Tree.Root));
        Form.show();
        Form.activateWindow();
        Active = QTest::qWaitForWindowActive(&Form);
    }
    /// The log's lines without the summary line that ends a scan (its counts
    /// are the session's, tested with it).
    QStringList Log() const {
        const QString text = Form.LogBox->toPlainText();
        QStringList lines = text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().startsWith(QStringLiteral("Scan result: "))) lines.removeLast();
        return lines;
    }
    QString Line(const char* prefix, const std::string& relative) const {
        return QString::fromUtf8(prefix + Tree.Path(relative));
    }
    /// Whether the buttons are as when idle (Start on, Stop off) or scanning.
    bool Idle() const { return Form.StartButton->isEnabled() && !Form.StopButton->isEnabled(); }
    bool ScanningButtons() const { return !Form.StartButton->isEnabled() && Form.StopButton->isEnabled(); }

    TempTree Tree;
    TScriptedPlatform Fs;
    TScanWindow Form;
    bool Active = false;
};

/// Runs the application's message loop as the program does, starting with
/// `first`; returns its exit code, or 99 when it has not ended after 10 seconds.
int RunMessageLoop(const std::function<void()>& first) {
    QTimer::singleShot(0, qApp, first);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(10000);
    return QApplication::exec();
}

const std::vector<std::string> kAllFiles = {"a.fas", "b.fas", "c.fas", "d.fas", "e.fas"};
const std::vector<std::string> kUpToB = {"a.fas", "b.fas"};
const QStringList kOnlyComplete = {QString::fromUtf8(kLogScanComplete)};

}  // namespace

class TScanFrmTest : public QObject {
    Q_OBJECT

private slots:
    void designOfTheWindow();
    void designOfTheControls_data();
    void designOfTheControls();
    void tabOrderAndFirstFocus();
    void applicationTitle_data();
    void applicationTitle();

    void buttonStatesThroughAScan();
    void logShowsEveryActionThenScanComplete();
    void logScrollsToEachNewLine();
    void logShowsOneLinePerActionWhateverTheName();
    void stopPressedDuringAFile();
    void escapeDuringAScan_data();
    void escapeDuringAScan();
    void escapeAfterClickingStartReachesStop();
    void enterPressesTheFocusedButtonOnly_data();
    void enterPressesTheFocusedButtonOnly();
    void closeDuringAScanWaitsForTheEnd();
    void closeWhileIdleClosesAtOnce();
    void errorIsShownInAModalBox();
    void languageFollowsTheLocale_data();
    void languageFollowsTheLocale();

    void browseButtonFillsTheDirectoryBox_data();
    void browseButtonFillsTheDirectoryBox();
    void browseDuringAScanLeavesTheScanAlone();
    void folderDialogSettings_data();
    void folderDialogSettings();
};

void TScanFrmTest::designOfTheWindow() {
    TScriptedPlatform fs;
    TScanWindow form(fs);
    QCOMPARE(form.windowTitle(), QString("Vantrel BY JVQ"));
    QCOMPARE(form.objectName(), QString("ScanWindow"));
    QCOMPARE(form.size(), QSize(688, 453));
    QCOMPARE(form.minimumSize(), QSize(688, 453));
    QCOMPARE(form.maximumSize(), QSize(688, 453));
    // At (434, 210) where that fits on the screen (the offscreen one is
    // 800 x 600), else moved just enough.
    const QRect area = form.screen()->availableGeometry();
    const TWindowPosition at =
        FitOnScreen(434, 210, 688, 453, area.left(), area.top(), area.right() + 1, area.bottom() + 1);
    QCOMPARE(form.pos(), QPoint(at.Left, at.Top));
    QVERIFY(area.contains(QRect(form.pos(), form.size())));
    const Qt::WindowFlags flags = form.windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QCOMPARE(form.backgroundRole(), QPalette::Button);
    QCOMPARE(form.font().family(), QString("MS Sans Serif"));
    QCOMPARE(form.font().pointSize(), 8);
    QVERIFY(form.windowIcon().availableSizes().contains(QSize(32, 32)));
    QCOMPARE(QImage(":/vantrel.xpm").size(), QSize(32, 32));
    QVERIFY(QImage(":/vantrel.xpm").colorCount() <= 16);
}

void TScanFrmTest::designOfTheControls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("LogBox") << "LogBox"
                            << "QPlainTextEdit" << QRect(48, 160, 609, 241) << "" << true;
    QTest::newRow("StartButton") << "StartButton"
                                 << "QPushButton" << QRect(56, 416, 81, 25) << "开始扫描" << true;
    QTest::newRow("StopButton") << "StopButton"
                                << "QPushButton" << QRect(192, 416, 81, 25) << "停止扫描" << false;
    QTest::newRow("CurrentFileBox") << "CurrentFileBox"
                                    << "QLineEdit" << QRect(48, 128, 609, 21) << "" << false;
    QTest::newRow("DirectoryBox") << "DirectoryBox"
                                  << "QLineEdit" << QRect(48, 72, 569, 21) << "/" << true;
    QTest::newRow("BrowseButton") << "BrowseButton"
                                  << "QPushButton" << QRect(624, 72, 33, 25) << "..." << true;
    QTest::newRow("VersionLabel") << "VersionLabel"
                                  << "QLabel" << QRect(48, 8, 273, 25) << "内部测试版本 1.62 [2011-03-30]"
                                  << true;
    QTest::newRow("DirectoryLabel") << "DirectoryLabel"
                                    << "QLabel" << QRect(48, 48, 121, 13) << "选择扫描目录:" << true;
    QTest::newRow("CurrentFileLabel") << "CurrentFileLabel"
                                      << "QLabel" << QRect(48, 104, 121, 13) << "正在扫描的文件:" << true;
}

void TScanFrmTest::designOfTheControls() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    TScriptedPlatform fs;
    TScanWindow form(fs);
    QWidget* widget = form.findChild<QWidget*>(name);
    QVERIFY(widget);
    QCOMPARE(QString(widget->metaObject()->className()), kind);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->isEnabled(), enabled);
    QString shown;
    if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) shown = edit->toPlainText();
    if (auto* line = qobject_cast<QLineEdit*>(widget)) shown = line->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) shown = button->text();
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        shown = label->text();
        QVERIFY(!label->wordWrap());
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
    QCOMPARE(shown, text);
    // No caption carries an accelerator key.
    QVERIFY(!shown.contains(QLatin1Char('&')));
}

void TScanFrmTest::tabOrderAndFirstFocus() {
    TWindow window;
    QVERIFY(window.Active);
    TScanWindow& form = window.Form;
    QCOMPARE(QApplication::focusWidget(), form.LogBox);

    // The focus chain from the log box visits the controls in the design's order.
    const QList<QWidget*> expected = {form.LogBox,         form.StartButton,  form.StopButton,
                                      form.CurrentFileBox, form.DirectoryBox, form.BrowseButton};
    QList<QWidget*> chain;
    for (QWidget* w = form.LogBox; chain.size() < expected.size(); w = w->nextInFocusChain())
        if (expected.contains(w)) chain.append(w);
    QCOMPARE(chain, expected);

    // Tab walks the controls that can take the focus; the log box hands Tab on.
    QList<QWidget*> visited;
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.append(QApplication::focusWidget());
    }
    QCOMPARE(visited, (QList<QWidget*>{form.StartButton, form.DirectoryBox, form.BrowseButton, form.LogBox}));
    QVERIFY(form.LogBox->toPlainText().isEmpty());

    // The log box: vertical scroll bar, wrapped lines, the user may type.
    QCOMPARE(form.LogBox->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(form.LogBox->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QVERIFY(!form.LogBox->isReadOnly());
    QCOMPARE(form.VersionLabel->font().family(), QString("宋体-方正超大字符集"));
    QCOMPARE(form.VersionLabel->font().pointSize(), 12);
}

void TScanFrmTest::applicationTitle_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("title");
    QTest::newRow("installed") << "/usr/local/bin/vantrel"
                               << "Vantrel";
    QTest::newRow("upper case with extension") << "C:/TOOLS/VANTREL.EXE"
                                               << "Vantrel";
    QTest::newRow("up to the first dot") << "/opt/my.prog.bin"
                                         << "My";
    QTest::newRow("mixed case") << "vAnTrEl"
                                << "Vantrel";
}

void TScanFrmTest::applicationTitle() {
    QFETCH(QString, program);
    QFETCH(QString, title);
    QCOMPARE(ApplicationTitle(program), title);
}

void TScanFrmTest::buttonStatesThroughAScan() {
    TWindow window;
    QVERIFY(window.Idle());
    std::vector<std::pair<bool, bool>> during;  // Start, Stop at each file
    window.Fs.OnReadHead = [&](const std::string&) {
        during.emplace_back(window.Form.StartButton->isEnabled(), window.Form.StopButton->isEnabled());
    };
    window.Form.StartButton->click();
    QCOMPARE(during, (std::vector<std::pair<bool, bool>>(5, {false, true})));
    QVERIFY(window.Idle());
    QCOMPARE(window.Fs.HeadsRead, kAllFiles);
    QCOMPARE(window.Log(), kOnlyComplete);
    QCOMPARE(window.Form.CurrentFileBox->text(), QString::fromStdString(window.Tree.Path("e.fas")));

    // Start again: the log is cleared at once, the current-file box keeps the
    // last path until the next file is shown.
    QStringList logAtFirstFile;
    QString shownAtFirstFile;
    window.Fs.OnReadHead = [&](const std::string& name) {
        if (name != "a.fas") return;
        logAtFirstFile = window.Log();
        shownAtFirstFile = window.Form.CurrentFileBox->text();
    };
    window.Form.StartButton->click();
    QCOMPARE(logAtFirstFile, QStringList());
    QCOMPARE(shownAtFirstFile, QString::fromStdString(window.Tree.Path("e.fas")));
    QCOMPARE(window.Log(), kOnlyComplete);
}

void TScanFrmTest::logShowsEveryActionThenScanComplete() {
    // Many actions in quick succession: every line lands, in order, whatever
    // the window's painting rate.
    TWindow window({});
    QStringList expected;
    for (int i = 0; i < 60; ++i) {
        const std::string name = QString("v%1.fas").arg(i, 2, 10, QLatin1Char('0')).toStdString();
        window.Tree.Add(name, kVirusFile);
        expected.append(window.Line(kLogDeleted, name));
    }
    window.Tree.Add("w.lsp", "(princ)\r\n");
    expected.append(window.Line(kLogChecking, "w.lsp"));
    expected.append(QString::fromUtf8(kLogScanComplete));
    window.Form.StartButton->click();
    const QStringList log = window.Log();
    // The LISP scanner may add lines of its own after "checking".
    QCOMPARE(log.mid(0, 61), expected.mid(0, 61));
    QCOMPARE(log.last(), expected.last());
    QVERIFY(!window.Tree.Exists("v00.fas") && !window.Tree.Exists("v59.fas"));

    QCOMPARE(window.Form.CurrentFileBox->text(), QString::fromStdString(window.Tree.Path("w.lsp")));
}

void TScanFrmTest::logScrollsToEachNewLine() {
    TWindow window({});
    TMemoLog log(window.Form.LogBox);
    for (int i = 0; i < 100; ++i) log.Add("line " + std::to_string(i));
    log.Flush();
    QScrollBar* bar = window.Form.LogBox->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    // Also when the user has scrolled away to read.
    bar->setValue(0);
    log.Add("last");
    log.Flush();
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(window.Log().size(), 101);
    QCOMPARE(window.Log().last(), QString("last"));
}

void TScanFrmTest::logShowsOneLinePerActionWhateverTheName() {
    // The box breaks lines at a paragraph or line separator, which a file
    // name may hold: one would show a line of the name's making.
    const std::string paragraph = "a\xE2\x80\xA9" + std::string(kLogCleaned) + "b.fas";
    const std::string line =
        "c\xE2\x80\xA8"
        "d.fas";
    TWindow window({{paragraph, kVirusFile}, {line, kVirusFile}});
    window.Form.StartButton->click();
    const QStringList expected = {
        QString::fromUtf8(kLogDeleted + window.Tree.Root + "/a\\xE2\\x80\\xA9" + kLogCleaned + "b.fas"),
        QString::fromUtf8(kLogDeleted + window.Tree.Root + "/c\\xE2\\x80\\xA8d.fas"), kOnlyComplete[0]};
    QCOMPARE(window.Log(), expected);
    QCOMPARE(window.Form.LogBox->blockCount(), expected.size() + 1);  // and the summary
    QVERIFY(!window.Tree.Exists(paragraph) && !window.Tree.Exists(line));
}

void TScanFrmTest::stopPressedDuringAFile() {
    // A click posted while a file is checked reaches Stop through Qt's event loop
    // before the next file.
    TWindow window;
    window.Fs.OnReadHead = [&](const std::string& name) {
        if (name == "b.fas") PostClick(window.Form.StopButton);
    };
    window.Form.StartButton->click();
    QCOMPARE(window.Fs.HeadsRead, kUpToB);
    QCOMPARE(window.Log(), kOnlyComplete);
    QVERIFY(window.Idle());
    QCOMPARE(window.Form.CurrentFileBox->text(), QString::fromStdString(window.Tree.Path("b.fas")));
}

void TScanFrmTest::escapeDuringAScan_data() {
    QTest::addColumn<QString>("focus");  // object name of the focus widget, "ScanWindow" for the window
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("stops");
    QTest::newRow("window") << "ScanWindow" << int(Qt::NoModifier) << true;
    QTest::newRow("directory box") << "DirectoryBox" << int(Qt::NoModifier) << true;
    QTest::newRow("browse button") << "BrowseButton" << int(Qt::NoModifier) << true;
    QTest::newRow("Stop button") << "StopButton" << int(Qt::NoModifier) << true;
    QTest::newRow("keypad Esc") << "ScanWindow" << int(Qt::KeypadModifier) << true;
    QTest::newRow("log box") << "LogBox" << int(Qt::NoModifier) << false;
    QTest::newRow("Shift") << "ScanWindow" << int(Qt::ShiftModifier) << false;
    QTest::newRow("Ctrl") << "ScanWindow" << int(Qt::ControlModifier) << false;
    QTest::newRow("Alt") << "ScanWindow" << int(Qt::AltModifier) << false;
    QTest::newRow("Ctrl in the directory box") << "DirectoryBox" << int(Qt::ControlModifier) << false;
}

void TScanFrmTest::escapeDuringAScan() {
    QFETCH(QString, focus);
    QFETCH(int, modifiers);
    QFETCH(bool, stops);
    TWindow window;
    QVERIFY(window.Active);
    QWidget* focusWidget = focus == "ScanWindow" ? &window.Form : window.Form.findChild<QWidget*>(focus);
    QVERIFY(focusWidget);
    window.Fs.OnReadHead = [&](const std::string& name) {
        if (name == "a.fas") focusWidget->setFocus();
        if (name == "b.fas") {
            QCOMPARE(QApplication::focusWidget(), focusWidget);
            PostKey(Qt::Key_Escape, Qt::KeyboardModifiers(modifiers));
        }
    };
    window.Form.StartButton->click();
    QCOMPARE(window.Fs.HeadsRead, stops ? kUpToB : kAllFiles);
    QCOMPARE(window.Log(), kOnlyComplete);
    QVERIFY(window.Idle());
    QVERIFY(window.Form.isVisible());  // Esc never closes the window
}

void TScanFrmTest::escapeAfterClickingStartReachesStop() {
    // A click on Start moves the focus to Start; disabling Start hands it to
    // the window, where Esc reaches Stop.
    TWindow window;
    QVERIFY(window.Active);
    QCOMPARE(QApplication::focusWidget(), window.Form.LogBox);
    QWidget* focusDuringScan = nullptr;
    window.Fs.OnReadHead = [&](const std::string& name) {
        if (name != "b.fas") return;
        focusDuringScan = QApplication::focusWidget();
        PostKey(Qt::Key_Escape, Qt::NoModifier);
    };
    QTest::mouseClick(window.Form.StartButton, Qt::LeftButton);
    QCOMPARE(focusDuringScan, &window.Form);
    QCOMPARE(window.Fs.HeadsRead, kUpToB);
    QVERIFY(window.Idle());
}

void TScanFrmTest::enterPressesTheFocusedButtonOnly_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<bool>("scans");
    QTest::addColumn<bool>("browses");
    QTest::newRow("Start") << "StartButton" << true << false;
    QTest::newRow("browse") << "BrowseButton" << false << true;
    QTest::newRow("directory box") << "DirectoryBox" << false << false;
    QTest::newRow("log box") << "LogBox" << false << false;
    QTest::newRow("window") << "ScanWindow" << false << false;
}

void TScanFrmTest::enterPressesTheFocusedButtonOnly() {
    QFETCH(QString, focus);
    QFETCH(bool, scans);
    QFETCH(bool, browses);
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        TWindow window;
        QVERIFY(window.Active);
        const QString directory = window.Form.DirectoryBox->text();
        int browsed = 0;
        window.Form.OnBrowseFolder = [&](const QString&) {
            ++browsed;
            return directory;
        };
        QWidget* focusWidget = focus == "ScanWindow" ? &window.Form : window.Form.findChild<QWidget*>(focus);
        focusWidget->setFocus();
        PostKey(key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QCoreApplication::processEvents();
        QCOMPARE(window.Fs.HeadsRead, scans ? kAllFiles : std::vector<std::string>());
        QCOMPARE(window.Log().endsWith(QString::fromUtf8(kLogScanComplete)), scans);
        QCOMPARE(browsed, browses ? 1 : 0);
    }
}

void TScanFrmTest::closeDuringAScanWaitsForTheEnd() {
    TWindow window;
    bool visibleAfterRequest = false;
    bool stopUsableAfterRequest = false;
    window.Fs.OnReadHead = [&](const std::string& name) {
        if (name == "b.fas") QCoreApplication::postEvent(window.Form.windowHandle(), new QCloseEvent);
        if (name == "d.fas") {
            visibleAfterRequest = window.Form.isVisible();
            stopUsableAfterRequest = window.ScanningButtons();
        }
    };
    // The program ends when its message loop does, here within the watchdog's time.
    QCOMPARE(RunMessageLoop([&] { window.Form.StartButton->click(); }), 0);
    QVERIFY(visibleAfterRequest);
    QVERIFY(stopUsableAfterRequest);
    QVERIFY(!window.Form.isVisible());
}

void TScanFrmTest::closeWhileIdleClosesAtOnce() {
    TWindow window;
    QCOMPARE(
        RunMessageLoop([&] { QCoreApplication::postEvent(window.Form.windowHandle(), new QCloseEvent); }), 0);
    QVERIFY(!window.Form.isVisible());
    QVERIFY(window.Fs.HeadsRead.empty());
}

void TScanFrmTest::errorIsShownInAModalBox() {
    // The box opens nested in the scan, as the session ends it on the error.
    // The failing file's name reads as markup: the box shows it as it is.
    const std::string failing = "b<i>b</i><!--.fas";
    TWindow window({{"a.fas", kVirusFile}, {failing, kCleanCandidate}, {"c.fas", kCleanCandidate}});
    window.Fs.Fail(TOp::OpenFile, window.Tree.Path(failing), 32);

    struct TSeen {
        int Boxes = 0;
        QString Title, Text;
        QMessageBox::Icon Icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons Buttons;
        Qt::WindowModality Modality = Qt::NonModal;
        QWidget* Parent = nullptr;
        Qt::TextFormat Format = Qt::AutoText;
    } seen;
    QTimer accepter;
    accepter.setInterval(20);
    connect(&accepter, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        seen = {seen.Boxes + 1,         box->windowTitle(),    box->text(),         box->icon(),
                box->standardButtons(), box->windowModality(), box->parentWidget(), box->textFormat()};
        box->button(QMessageBox::Ok)->click();
    });
    accepter.start();
    window.Form.StartButton->click();

    QCOMPARE(seen.Boxes, 1);
    // The application title of this program file, gui_tests.
    QCOMPARE(seen.Title, QString("Gui_tests"));
    const QString ended =
        QString::fromUtf8(TScanSession::kEndedOnError + window.Tree.Path(failing) + ": I/O error 32");
    QCOMPARE(seen.Text, ended + ".");
    QVERIFY(Qt::mightBeRichText(seen.Text));  // which the box would render as such
    QCOMPARE(seen.Format, Qt::PlainText);
    QCOMPARE(seen.Icon, QMessageBox::Critical);
    QCOMPARE(seen.Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(seen.Modality, Qt::ApplicationModal);
    QCOMPARE(seen.Parent, &window.Form);
    QVERIFY2(!QApplication::activeModalWidget(), "closed with OK");
}

void TScanFrmTest::languageFollowsTheLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("emptyBox");
    QTest::addColumn<QString>("okButton");
    QTest::addColumn<QString>("missingFolder");  // after the folder's path and ": "
    const QString chinese = QString::fromUtf8(
        "扫描结果: 文件 2 个，LISP 源文件 0 个，已删除 1 个，已清除 0 个，"
        "删除失败 0 个，无法访问 0 个");
    QTest::newRow("zh_CN.UTF-8") << "zh_CN.UTF-8" << chinese << QString::fromUtf8("请输入需要扫描的目录")
                                 << QString::fromUtf8("确定") << QString::fromUtf8("没有那个文件或目录.");
    const QString english =
        "Scan result: 2 files, 0 LISP sources, 1 deleted, 0 cleaned, 0 failed deletions, 0 could not be read";
    QTest::newRow("en_US.UTF-8") << "en_US.UTF-8" << english << "Please enter the folder to scan"
                                 << "OK"
                                 << "No such file or directory.";
    QTest::newRow("C.UTF-8") << "C.UTF-8" << english << "Please enter the folder to scan"
                             << "OK"
                             << "No such file or directory.";
}

void TScanFrmTest::languageFollowsTheLocale() {
    QFETCH(QString, locale);
    QFETCH(QString, summary);
    QFETCH(QString, emptyBox);
    QFETCH(QString, okButton);
    QFETCH(QString, missingFolder);
    const QByteArray name = locale.toUtf8();
    if (!std::setlocale(LC_ALL, name.constData()))
        QSKIP("the locale cannot be made here (scripts/install-deps.sh makes it with locale-gen)");
    // The program's start-up under LANG=locale; the C locale back at the end.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) qunsetenv(variable);
    qputenv("LANG", name);
    SetUpMessages();
    const bool qtTranslated = LoadQtTranslations(*QCoreApplication::instance());
    auto restore = qScopeGuard([] {
        for (QTranslator* translator : QCoreApplication::instance()->findChildren<QTranslator*>()) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
        qputenv("LANG", "C.UTF-8");
        SetUpMessages();
    });
    QCOMPARE(qtTranslated, locale.startsWith("zh"));

    TWindow window({{"a.fas", kVirusFile}, {"b.fas", kCleanCandidate}});
    window.Form.StartButton->click();
    QCOMPARE(window.Form.LogBox->toPlainText().split(QLatin1Char('\n')).last(), summary);

    // The error box of an empty directory box, its button in the same language.
    QString text, button;
    QTimer accepter;
    accepter.setInterval(20);
    connect(&accepter, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        text = box->text();
        button = box->button(QMessageBox::Ok)->text().remove(QLatin1Char('&'));
        box->button(QMessageBox::Ok)->click();
    });
    accepter.start();
    window.Form.DirectoryBox->clear();
    window.Form.StartButton->click();
    QCOMPARE(text, emptyBox);
    QCOMPARE(button, okButton);

    // A folder that is not there: the system's reason, in the same language.
    const QString gone = QString::fromStdString(window.Tree.Path("gone"));
    window.Form.DirectoryBox->setText(gone);
    window.Form.StartButton->click();
    QVERIFY2(text.endsWith(gone + ": " + missingFolder), qPrintable(text));
}

void TScanFrmTest::browseButtonFillsTheDirectoryBox_data() {
    // "TREE" in a box stands for a temporary folder.
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("initialPath");  // where the dialog opens ("" none)
    QTest::newRow("a folder chosen") << "TREE"
                                     << "/home/cad/Support"
                                     << "TREE";
    QTest::newRow("cancelled") << "TREE"
                               << ""
                               << "TREE";
    QTest::newRow("blanks and a separator around the folder") << " TREE/ "
                                                              << ""
                                                              << "TREE";
    QTest::newRow("the root, as designed") << "/"
                                           << ""
                                           << "/";
    QTest::newRow("no such folder in the box, cancelled") << "TREE/gone"
                                                          << ""
                                                          << "";
    QTest::newRow("a blank box") << "  "
                                 << ""
                                 << "";
}

void TScanFrmTest::browseButtonFillsTheDirectoryBox() {
    QFETCH(QString, box);
    QFETCH(QString, chosen);
    QFETCH(QString, initialPath);
    TempTree tree;
    box.replace("TREE", QString::fromStdString(tree.Root));
    initialPath.replace("TREE", QString::fromStdString(tree.Root));
    TScriptedPlatform fs;
    TScanWindow form(fs);
    form.DirectoryBox->setText(box);
    QStringList initialPaths;
    form.OnBrowseFolder = [&](const QString& initialPath) {
        initialPaths.append(initialPath);
        return chosen;
    };
    QTest::mouseClick(form.BrowseButton, Qt::LeftButton);
    // The dialog opens at the folder in the box, when there is one; a
    // cancelled dialog leaves the box as it was.
    QCOMPARE(initialPaths, QStringList{initialPath});
    QCOMPARE(form.DirectoryBox->text(), chosen.isEmpty() ? box : chosen);
}

void TScanFrmTest::browseDuringAScanLeavesTheScanAlone() {
    // The dialog runs nested in the scan; what it puts into the directory box
    // does not change the running scan.
    TWindow window;
    std::vector<std::string> headsWhenBrowsing;
    window.Form.OnBrowseFolder = [&](const QString&) {
        headsWhenBrowsing = window.Fs.HeadsRead;
        return QString("/elsewhere");
    };
    window.Fs.OnReadHead = [&](const std::string& name) {
        if (name == "b.fas") PostClick(window.Form.BrowseButton);
    };
    window.Form.StartButton->click();
    QCOMPARE(headsWhenBrowsing, kUpToB);
    QCOMPARE(window.Fs.HeadsRead, kAllFiles);
    QCOMPARE(window.Form.DirectoryBox->text(), QString("/elsewhere"));
    QCOMPARE(window.Form.CurrentFileBox->text(), QString::fromStdString(window.Tree.Path("e.fas")));
    QCOMPARE(window.Log(), kOnlyComplete);
}

void TScanFrmTest::folderDialogSettings_data() {
    QTest::addColumn<bool>("preselect");
    QTest::addColumn<bool>("accept");
    QTest::newRow("preselected, confirmed") << true << true;
    QTest::newRow("preselected, cancelled") << true << false;
    QTest::newRow("no initial path, cancelled") << false << false;
}

void TScanFrmTest::folderDialogSettings() {
    QFETCH(bool, preselect);
    QFETCH(bool, accept);
    TempTree tree({{"Support/", ""}, {"Support/acad.lsp", ""}});
    const QString folder = QString::fromStdString(tree.Path("Support"));

    struct TSeen {
        bool Found = false;
        QString Title, Directory;
        QFileDialog::FileMode Mode = QFileDialog::AnyFile;
        bool DirsOnly = false;
    } seen;
    QTimer closer;
    closer.setInterval(20);
    connect(&closer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        closer.stop();
        seen = {true, dialog->windowTitle(), dialog->directory().absolutePath(), dialog->fileMode(),
                dialog->testOption(QFileDialog::ShowDirsOnly)};
        if (accept)
            static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, protected there
        else
            dialog->reject();
    });
    closer.start();
    const QString result = BrowseFolder(preselect ? folder : QString());

    QVERIFY(seen.Found);
    QCOMPARE(seen.Title, QString("请选择需要扫描的目录"));
    QCOMPARE(seen.Mode, QFileDialog::Directory);
    QVERIFY(seen.DirsOnly);
    QCOMPARE(seen.Directory, preselect ? folder : QDir::currentPath());
    QCOMPARE(result, accept ? folder : QString());
}

QTEST_MAIN(TScanFrmTest)
#include "ScanFrmTest.moc"
