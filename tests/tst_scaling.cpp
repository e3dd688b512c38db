// The window at the desktop's scale factor (QT_SCALE_FACTOR; CTest runs this at 1, 1.25, 1.5
// and 2): every control is drawn at its designed place and size times the factor, and no
// caption is cut.
#include "app/form1.h"
#include "testsupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QPainter>
#include <QPushButton>
#include <QStyleOption>
#include <QTest>

#include <cmath>

namespace {

double scaleFactor()
{
    return qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble();
}

QRect scaled(const QRect &r, double f)
{
    return QRect(
        qRound(r.x() * f), qRound(r.y() * f), qRound(r.width() * f), qRound(r.height() * f));
}

bool near(QRgb a, QRgb b, int tolerance)
{
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance
        && qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}

// The columns that hold ink: pixels far from the colour most of their row has.
std::pair<int, int> inkColumns(const QImage &image, const QRect &area)
{
    int left = INT_MAX, right = -1;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        QHash<QRgb, int> counts;
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[image.pixel(x, y)];
        QRgb behind = 0;
        int most = -1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            if (it.value() > most)
                most = it.value(), behind = it.key();
        }
        for (int x = r.left(); x <= r.right(); ++x) {
            if (!near(image.pixel(x, y), behind, 80)) {
                left = qMin(left, x);
                right = qMax(right, x);
            }
        }
    }
    return {left, right};
}

// How wide a text's ink is when nothing cuts it, in device pixels.
int freeInkWidth(const QFont &font, const QString &text, double f)
{
    const QFontMetrics fm(font);
    const QSize size(fm.horizontalAdvance(text) + 40, fm.height() + 20);
    QImage image(scaled(QRect(QPoint(), size), f).size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    image.setDevicePixelRatio(f);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(20, 10 + fm.ascent(), text);
    painter.end();
    image.setDevicePixelRatio(1);
    const auto [left, right] = inkColumns(image, image.rect());
    return right - left + 1;
}

template <typename W>
struct StyleAccess : W
{
    using W::initStyleOption;
};

} // namespace

class ScalingTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void placesAndSizes_data();
    void placesAndSizes();
    void captionsWhole_data();
    void captionsWhole();

private:
    std::unique_ptr<TForm1> m_form = makeForm();
    QImage m_image;
    double m_f = scaleFactor();
};

void ScalingTest::initTestCase()
{
    qInfo("scale factor %g", m_f);
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QCOMPARE(m_form->devicePixelRatioF(), m_f);
    const QPixmap shot = m_form->grab();
    QCOMPARE(shot.size(), scaled(QRect(0, 0, 630, 531), m_f).size());
    m_image = shot.toImage().convertToFormat(QImage::Format_RGB32);
    m_image.setDevicePixelRatio(1);
}

void ScalingTest::placesAndSizes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("designed"); // in the window, at scale 1

    const auto row = [](const char *name, QRect designed) {
        QTest::newRow(name) << QString::fromLatin1(name) << designed;
    };
    row("Shape1", {19, 19, 20, 20});
    row("ComboBox1", {49, 19, 75, 21});
    row("ComboBox3", {134, 20, 75, 21});
    row("Button1", {219, 17, 75, 25});
    row("Shape2", {315, 19, 20, 20});
    row("Edit1", {342, 20, 89, 21});
    row("Edit2", {438, 20, 45, 21});
    row("ComboBox2", {491, 19, 77, 21});
    row("Button4", {575, 17, 43, 25});
    row("GroupBox1", {10, 56, 289, 307});
    row("Memo1", {22, 75, 265, 245});
    row("Button5", {204, 327, 75, 25});
    row("chk_ComHex", {82, 332, 105, 17});
    row("GroupBox2", {10, 368, 289, 137});
    row("Memo2", {22, 387, 265, 77});
    row("Button2", {204, 471, 75, 25});
    row("CK_send", {74, 472, 105, 17});
    row("GroupBox3", {312, 56, 310, 307});
    row("Memo3", {324, 75, 285, 245});
    row("Button6", {526, 327, 75, 25});
    row("chk_TcpHex", {408, 332, 105, 17});
    row("GroupBox4", {312, 368, 310, 137});
    row("Memo4", {324, 387, 285, 77});
    row("Button3", {526, 471, 75, 25});
    row("ck_netsend", {400, 472, 105, 17});
    row("StatusBar1", {0, 512, 630, 19});
}

void ScalingTest::placesAndSizes()
{
    QFETCH(QString, name);
    QFETCH(QRect, designed);
    auto *w = m_form->findChild<QWidget *>(name);
    QVERIFY(w);
    QCOMPARE(QRect(w->mapTo(m_form.get(), QPoint(0, 0)), w->size()), designed);

    // The control drawn alone has the designed size times the factor...
    QImage alone = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    alone.setDevicePixelRatio(1);
    const QRect device = scaled(designed, m_f);
    QVERIFY2(
        qAbs(alone.width() - device.width()) <= 1 && qAbs(alone.height() - device.height()) <= 1,
        qPrintable(QStringLiteral("%1x%2").arg(alone.width()).arg(alone.height())));

    // ...and the window shows it at the designed place times the factor (to the device
    // pixel: a place such as 19 x 1.25 falls between two).
    double best = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            int opaque = 0, same = 0;
            for (int y = 0; y < alone.height(); ++y) {
                for (int x = 0; x < alone.width(); ++x) {
                    const QPoint at(device.x() + dx + x, device.y() + dy + y);
                    const QRgb a = alone.pixel(x, y);
                    if (qAlpha(a) != 255 || !m_image.rect().contains(at))
                        continue;
                    ++opaque;
                    same += near(a, m_image.pixel(at), 24);
                }
            }
            best = qMax(best, opaque ? double(same) / opaque : 1.0);
        }
    }
    QVERIFY2(best >= 0.95, qPrintable(QStringLiteral("%1 of the pixels in place").arg(best)));
}

void ScalingTest::captionsWhole_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"Button1", "Button4", "Button5", "Button2", "Button6", "Button3",
             "chk_ComHex", "CK_send", "chk_TcpHex", "ck_netsend", "ComboBox1", "ComboBox3",
             "ComboBox2", "GroupBox1", "GroupBox2", "GroupBox3", "GroupBox4"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void ScalingTest::captionsWhole()
{
    QFETCH(QString, name);
    auto *w = m_form->findChild<QWidget *>(name);
    QVERIFY(w);
    QString text;
    QRect area; // where the text may be drawn, in the control
    QStyle *style = w->style();
    if (auto *box = qobject_cast<QGroupBox *>(w)) {
        QStyleOptionGroupBox opt;
        static_cast<StyleAccess<QGroupBox> *>(box)->initStyleOption(&opt);
        area = style->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, box);
        // The title's place comes from its width; it must fit in the box.
        QVERIFY(w->rect().contains(area));
        text = box->title();
    } else if (auto *list = qobject_cast<QComboBox *>(w)) {
        QStyleOptionComboBox opt;
        static_cast<StyleAccess<QComboBox> *>(list)->initStyleOption(&opt);
        area = style->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, list);
        text = list->currentText();
    } else if (auto *check = qobject_cast<QCheckBox *>(w)) {
        QStyleOptionButton opt;
        static_cast<StyleAccess<QCheckBox> *>(check)->initStyleOption(&opt);
        area = style->subElementRect(QStyle::SE_CheckBoxContents, &opt, check);
        area.setRight(w->width() - 1);
        text = check->text();
    } else {
        auto *button = qobject_cast<QPushButton *>(w);
        area = w->rect().adjusted(3, 3, -3, -3);
        text = button->text();
    }
    const QRect device
        = scaled(area.translated(w->mapTo(m_form.get(), QPoint(0, 0))), m_f).adjusted(1, 1, -1, -1);
    const auto [left, right] = inkColumns(m_image, device);
    QVERIFY2(right >= left, "no ink");
    const int shown = right - left + 1;
    const int whole = freeInkWidth(w->font(), text, m_f);
    // A cut caption shows less ink than the text has, or its ink runs to the edge.
    QVERIFY2(shown >= whole - 2,
        qPrintable(QStringLiteral("%1 of %2 device pixels of ink").arg(shown).arg(whole)));
    QVERIFY2(right < device.right() && left > device.left(),
        qPrintable(QStringLiteral("ink %1..%2 in %3..%4")
                       .arg(left)
                       .arg(right)
                       .arg(device.left())
                       .arg(device.right())));
}

QTEST_MAIN(ScalingTest)
#include "tst_scaling.moc"
