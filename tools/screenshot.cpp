// Renders the main window, as it starts, into the PNG file named on the command line.
#include "app/form1.h"

#include <QApplication>
#include <QPixmap>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc < 2) {
        qWarning("usage: screenshot OUTPUT.png");
        return 2;
    }
    TForm1 form;
    form.show();
    QApplication::processEvents();
    return form.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
