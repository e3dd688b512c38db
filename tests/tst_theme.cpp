// The window's colours under a light and a dark desktop palette, measured from what it draws:
// every caption, title, edit and view must stand out from what is behind it.
#include "app/form1.h"
#include "app/shape.h"
#include "app/statusbar.h"
#include "captionarea.h"
#include "present/gbkmemo.h"
#include "testsupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cmath>

namespace {

// Relative luminance and contrast ratio of sRGB colours, written out from their definition.
double linear(int v)
{
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(QRgb c)
{
    return 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool ContrastAtMost(QRgb a, QRgb b, double most)
{
    return contrast(a, b) <= most;
}

// What a text looks like in a rendered area: the colour behind it and its ink.
struct Ink
{
    QRgb background = 0;
    QRgb ink = 0;
    double contrast = 1;
};

// Behind each row is the colour most of that row has (buttons are shaded from top to bottom);
// the ink is the pixel that stands out most from the row it is in.
Ink measureInk(const QImage &image, const QRect &area)
{
    Ink best;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        QHash<QRgb, int> counts;
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000];
        QRgb behind = 0;
        int most = -1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            if (it.value() > most) {
                most = it.value();
                behind = it.key();
            }
        }
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb c = image.pixel(x, y) | 0xFF000000;
            const double k = contrast(c, behind);
            if (k > best.contrast)
                best = {behind, c, k};
        }
    }
    return best;
}

// Where a control's text is, inside its frame.
QRect textArea(QWidget *w)
{
    return CaptionArea(w).adjusted(2, 2, -2, -2);
}

QPalette darkPalette()
{
    QPalette dark(QColor(0x3c3c3c), QColor(0x2d2d2d));
    const QColor text(0xeeeeee);
    for (QPalette::ColorRole role :
        {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText})
        dark.setColor(role, text);
    dark.setColor(QPalette::Base, QColor(0x1e1e1e));
    dark.setColor(QPalette::AlternateBase, QColor(0x2d2d2d));
    dark.setColor(QPalette::Button, QColor(0x3c3c3c));
    dark.setColor(QPalette::Window, QColor(0x2d2d2d));
    return dark;
}

// Restores the desktop's palette however a test ends.
struct PaletteGuard
{
    QPalette saved = QApplication::palette();
    ~PaletteGuard() { QApplication::setPalette(saved); }
};

} // namespace

class ThemeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void captionsStandOut_data();
    void captionsStandOut();
    void lightLooksAsAlways();
    void darkBackgroundAndIndicators();
    void followsPaletteAtRunTime();

private:
    // Renders the window with some text in every text control.
    QImage render(TForm1 *form);
    QPalette m_light;
};

void ThemeTest::initTestCase()
{
    m_light = QApplication::palette();
}

QImage ThemeTest::render(TForm1 *form)
{
    form->Memo1->appendText("Rx 接收 0123");
    form->Memo3->appendText("Rx 接收 0123");
    form->StatusBar1->setPanelText(0, QStringLiteral("已经连接到 127.0.0.1"));
    form->show();
    if (!QTest::qWaitForWindowExposed(form))
        return {};
    QApplication::processEvents();
    QImage image = form->grab().toImage();
    image.setDevicePixelRatio(1);
    return image.convertToFormat(QImage::Format_RGB32);
}

void ThemeTest::captionsStandOut_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void ThemeTest::captionsStandOut()
{
    QFETCH(bool, dark);
    PaletteGuard guard;
    QApplication::setPalette(dark ? darkPalette() : m_light);
    auto form = makeForm();
    const QImage image = render(form.get());
    QVERIFY(!image.isNull());

    const QStringList names {"GroupBox1", "GroupBox2", "GroupBox3", "GroupBox4", "chk_ComHex",
        "CK_send", "chk_TcpHex", "ck_netsend", "Button1", "Button2", "Button3", "Button4",
        "Button5", "Button6", "ComboBox1", "ComboBox2", "ComboBox3", "Edit1", "Edit2", "Memo1",
        "Memo2", "Memo3", "Memo4", "Panel0"};
    double lowest = 99;
    QString lowestName;
    for (const QString &name : names) {
        auto *w = form->findChild<QWidget *>(name);
        QVERIFY2(w, qPrintable(name));
        const QRect area = textArea(w).translated(w->mapTo(form.get(), QPoint(0, 0)));
        const Ink ink = measureInk(image, area);
        QVERIFY2(ink.contrast >= 4.5,
            qPrintable(QStringLiteral("%1: ink %2 on %3, %4:1")
                           .arg(name, QColor(ink.ink).name(), QColor(ink.background).name())
                           .arg(ink.contrast, 0, 'f', 2)));
        if (ink.contrast < lowest) {
            lowest = ink.contrast;
            lowestName = name;
        }
    }
    qInfo("lowest contrast %s: %s %.2f:1", dark ? "dark" : "light", qPrintable(lowestName), lowest);
}

void ThemeTest::lightLooksAsAlways()
{
    PaletteGuard guard;
    QApplication::setPalette(m_light);
    auto form = makeForm();
    const QImage image = render(form.get());
    QVERIFY(!image.isNull());
    // The light blue of an active title bar behind everything, captions in the desktop's
    // text colour, edits white.
    QCOMPARE(QColor(image.pixel(4, 4)), QColor(0x99B4D1));
    QCOMPARE(QColor(image.pixel(305, 200)), QColor(0x99B4D1));
    for (const char *name : {"GroupBox1", "chk_ComHex", "CK_send"}) {
        auto *w = form->findChild<QWidget *>(QLatin1String(name));
        const Ink ink
            = measureInk(image, textArea(w).translated(w->mapTo(form.get(), QPoint(0, 0))));
        // Drawn in the desktop's text colour (the darkest pixel of a thin stroke may be a
        // shade lighter).
        QVERIFY(ContrastAtMost(ink.ink, m_light.color(QPalette::WindowText).rgb(), 1.1));
        // The style shades a group's inside a little; the blue shows through.
        QVERIFY(ContrastAtMost(ink.background, 0x99B4D1, 1.05));
    }
    const QRect edit = form->Edit2->geometry();
    QCOMPARE(QColor(image.pixel(edit.right() - 4, edit.center().y())), QColor(Qt::white));
    QCOMPARE(form->palette().color(QPalette::Window), QColor(0x99B4D1));
    QCOMPARE(form->palette().color(QPalette::WindowText), m_light.color(QPalette::WindowText));
}

void ThemeTest::darkBackgroundAndIndicators()
{
    PaletteGuard guard;
    QApplication::setPalette(darkPalette());
    auto form = makeForm();
    form->Shape2->setBrushColor(QColor(TShape::clGreen));
    const QImage image = render(form.get());
    QVERIFY(!image.isNull());
    const QColor background(image.pixel(4, 4));
    QVERIFY2(contrast(background.rgb(), 0xeeeeee) >= 4.5, qPrintable(background.name()));
    // A blue still: the window's own colour, not the desktop's grey.
    QVERIFY(background.blue() > background.red());
    // The indicators keep their colours.
    QCOMPARE(QColor(image.pixel(form->Shape1->geometry().center())), QColor(TShape::clSilver));
    QCOMPARE(QColor(image.pixel(form->Shape2->geometry().center())), QColor(TShape::clGreen));
}

void ThemeTest::followsPaletteAtRunTime()
{
    PaletteGuard guard;
    QApplication::setPalette(m_light);
    auto form = makeForm();
    QImage image = render(form.get());
    QCOMPARE(QColor(image.pixel(4, 4)), QColor(0x99B4D1));

    QApplication::setPalette(darkPalette());
    QApplication::processEvents();
    image = render(form.get());
    const QRgb dark = image.pixel(4, 4);
    QVERIFY(contrast(dark, 0xeeeeee) >= 4.5);
    auto *title = form->GroupBox1;
    QVERIFY(measureInk(image, textArea(title).translated(title->pos())).contrast >= 4.5);

    QApplication::setPalette(m_light);
    QApplication::processEvents();
    image = render(form.get());
    QCOMPARE(QColor(image.pixel(4, 4)), QColor(0x99B4D1));
}

QTEST_MAIN(ThemeTest)
#include "tst_theme.moc"
