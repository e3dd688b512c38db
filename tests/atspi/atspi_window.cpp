// The window as a screen reader meets it, for tests that read it over AT-SPI: the real window
// on the desktop's platform, with "COM1" standing for the device named on the command line
// (a pseudo-terminal) and 127.0.0.1 as the machine's own address.
#include "app/form1.h"
#include "serialtree.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc < 2) {
        qWarning("usage: atspi_window DEVICE");
        return 2;
    }
    const QString device = QString::fromLocal8Bit(argv[1]);
    SerialRecordTree tree;
    if (!tree.isValid() || !tree.add(QStringLiteral("ttyUSB0|usb"), device)) {
        qWarning("atspi_window: cannot build the port records");
        return 2;
    }
    tree.use();
    TForm1 form([] { return QStringLiteral("127.0.0.1"); });
    form.show();
    return app.exec();
}
