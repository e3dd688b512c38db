// A window system that maximizes the fixed-size window or a box: they take the size given,
// the window's controls stay where they were, and back to normal both are fixed again.
// A title bar that Qt draws itself asks for the state through the window, as here.
#include "app/failurereport.h"
#include "app/form1.h"
#include "app/statusbar.h"
#include "base/eventguard.h"
#include "base/exceptions.h"
#include "testsupport.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWindow>

namespace {

const QSize kFixed(630, 531);

// The geometries of the window's children, which a maximized window keeps.
QList<QRect> childGeometries(const QWidget *window)
{
    QList<QRect> geometries;
    for (const QWidget *child : window->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        geometries.append(child->geometry());
    return geometries;
}

} // namespace

class WindowStateTest : public QObject
{
    Q_OBJECT

private slots:
    void maximizedWindowTakesTheSizeGiven_data();
    void maximizedWindowTakesTheSizeGiven();
    void boxBelongsToTheWindowAndFollowsMaximize();
};

void WindowStateTest::maximizedWindowTakesTheSizeGiven_data()
{
    QTest::addColumn<Qt::WindowState>("state");
    QTest::newRow("maximized") << Qt::WindowMaximized;
    QTest::newRow("full screen") << Qt::WindowFullScreen;
}

void WindowStateTest::maximizedWindowTakesTheSizeGiven()
{
    QFETCH(Qt::WindowState, state);
    const std::unique_ptr<TForm1> form = makeForm();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    const QList<QRect> places = childGeometries(form.get());
    QWindow *window = form->windowHandle();

    window->setWindowStates(state);
    // The size is free once asked for, before the window system gives one.
    QCOMPARE(form->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    QCOMPARE(form->minimumSize(), kFixed);
    QTRY_VERIFY(form->width() > kFixed.width() && form->height() > kFixed.height());
    QCOMPARE(form->size(), window->size());
    QCOMPARE(childGeometries(form.get()), places);
    QCOMPARE(form->StatusBar1->geometry(), QRect(0, 512, 630, 19));

    window->setWindowStates(Qt::WindowNoState);
    QTRY_COMPARE(form->size(), kFixed);
    QTRY_COMPARE(form->maximumSize(), kFixed);
    QCOMPARE(form->minimumSize(), kFixed);
    QCOMPARE(childGeometries(form.get()), places);
}

void WindowStateTest::boxBelongsToTheWindowAndFollowsMaximize()
{
    const std::unique_ptr<TForm1> form = makeForm();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->activateWindow();

    QWidget *owner = nullptr;
    bool fixedAtFirst = false;
    bool freeWhenMaximized = false;
    bool fixedAgain = false;
    QTimer poll;
    int step = 0;
    connect(&poll, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || !box->windowHandle())
            return;
        const QSize fixed = box->minimumSize();
        switch (step) {
        case 0:
            owner = box->parentWidget();
            fixedAtFirst = box->minimumSize() == box->maximumSize();
            box->windowHandle()->setWindowStates(Qt::WindowMaximized);
            freeWhenMaximized = box->maximumSize() == QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
            box->windowHandle()->setWindowStates(Qt::WindowNoState);
            ++step;
            break;
        case 1:
            if (box->size() != fixed || box->maximumSize() != fixed)
                return; // not normal yet
            fixedAgain = true;
            ++step;
            box->button(QMessageBox::Ok)->click();
            break;
        default:
            break;
        }
    });
    poll.start(20);
    Guarded([] { throw EConvertError(QStringLiteral("'abc' is not a valid integer value")); });
    poll.stop();

    QCOMPARE(owner, form.get());
    QVERIFY(fixedAtFirst);
    QVERIFY(freeWhenMaximized);
    QVERIFY(fixedAgain);
}

QTEST_MAIN(WindowStateTest)
#include "tst_windowstate.moc"
