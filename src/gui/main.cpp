// vantrel: the scan window.
#include "ScanFrm.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(vantrel::ApplicationTitle());
    vantrel::TForm1 Form1;
    QApplication::setWindowIcon(Form1.windowIcon());
    Form1.show();
    app.exec();
    return 0;
}
