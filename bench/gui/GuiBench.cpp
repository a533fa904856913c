// vantrel-gui-bench: opens the scan window, scans DIR through its Start button
// and prints the seconds the scan took; --grab FILE also saves the window's
// picture after the scan. Used by bench/gui.sh and scripts/screenshot.sh.
#include "ScanFrm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>

#include <cstdio>

namespace {

/// Processes events for `ms` milliseconds, or until `done` holds.
template <typename Done>
void ProcessFor(int ms, Done done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    QString grabFile;
    if (args.size() == 3 && args[0] == "--grab") {
        grabFile = args[1];
        args = args.mid(2);
    }
    if (args.size() != 1) {
        std::fputs("usage: vantrel-gui-bench [--grab FILE.png] DIRECTORY\n", stderr);
        return 2;
    }

    vantrel::TScanWindow form;
    form.show();
    ProcessFor(5000, [&] { return form.windowHandle() && form.windowHandle()->isExposed(); });
    form.DirectoryBox->setText(args[0]);

    QElapsedTimer clock;
    clock.start();
    form.StartButton->click();
    std::printf("%.3f\n", static_cast<double>(clock.nsecsElapsed()) / 1e9);

    if (!grabFile.isEmpty()) {
        // Let the window paint its last state first.
        ProcessFor(200, [] { return false; });
        if (!form.grab().save(grabFile)) {
            std::fprintf(stderr, "cannot save %s\n", qPrintable(grabFile));
            return 1;
        }
    }
    return 0;
}
