// vantrel: the scan window.
#include "ScanFrm.h"
#include "base/Text.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // After QApplication, which sets the whole locale from the environment.
    vantrel::SetUpMessages();
    vantrel::LoadQtTranslations(app);
    QApplication::setApplicationName(vantrel::ApplicationTitle());
    vantrel::TScanWindow window;
    QApplication::setWindowIcon(window.windowIcon());
    window.show();
    app.exec();
    return 0;
}
