#include "app/failurereport.h"
#include "app/form1.h"

#include <QApplication>
#include <QIcon>

// The icon is built into the program at each size the window system asks for, so that no
// image plugin and no installed theme are needed to show it.
static QIcon appIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48, 128, 256})
        icon.addFile(
            QStringLiteral(":/icons/%1/" TCPCOM_APP_ID ".png").arg(size), QSize(size, size));
    return icon;
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    InstallFailureReport();
    QApplication::setApplicationName(QStringLiteral("tcpcom"));
    QApplication::setApplicationVersion(QStringLiteral(TCPCOM_VERSION));
    // Wayland shells match the window to its menu entry, and so to its icon, by this name.
    QApplication::setDesktopFileName(QStringLiteral(TCPCOM_APP_ID));
    QApplication::setWindowIcon(appIcon());
    TForm1 form;
    form.show();
    return app.exec();
}
