// vantrel: the scan window.
#include "ScanFrm.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(vantrel::ApplicationTitle());
    vantrel::TScanWindow window;
    QApplication::setWindowIcon(window.windowIcon());
    window.show();
    app.exec();
    return 0;
}
