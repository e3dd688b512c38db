// Renders the main window, as it starts, into the PNG file named on the command line; with
// --dark, as a desktop with a dark theme shows it.
#include "app/form1.h"

#include <QApplication>
#include <QPalette>
#include <QPixmap>

namespace {

// A dark desktop palette: light text on dark grey.
QPalette darkPalette()
{
    QPalette dark(QColor(0x3c3c3c), QColor(0x2d2d2d));
    const QColor text(0xeeeeee);
    for (QPalette::ColorRole role :
        {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText})
        dark.setColor(role, text);
    dark.setColor(QPalette::Base, QColor(0x1e1e1e));
    dark.setColor(QPalette::AlternateBase, QColor(0x2d2d2d));
    return dark;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QStringList args = QApplication::arguments().mid(1);
    const bool dark = args.removeAll(QStringLiteral("--dark")) > 0;
    if (args.size() != 1) {
        qWarning("usage: screenshot [--dark] OUTPUT.png");
        return 2;
    }
    if (dark)
        QApplication::setPalette(darkPalette());
    TForm1 form;
    form.show();
    QApplication::processEvents();
    return form.grab().save(args.first()) ? 0 : 1;
}
