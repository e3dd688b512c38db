// The receive path of links read on the window's thread (TCP): what was taken is kept when it
// cannot be shown, reading stops, one report per episode, and the kept bytes come first when
// memory is back, by a retry or by the timer.

#include "testsupport.h"

#include "base/eventguard.h"
#include "io/heldreceive.h"

#include <QTest>
#include <new>

class TestHeldReceive : public QObject
{
    Q_OBJECT

private slots:
    void keepsTakesNothingMoreAndReportsOnce();
};

void TestHeldReceive::keepsTakesNothingMoreAndReportsOnce()
{
    MessageBoxCatcher boxes;
    QByteArray view;
    int failuresLeft = 0;
    int shownCalls = 0;
    int readAgainCalls = 0;
    HeldReceive held(
        [&](const QByteArray &bytes) {
            if (failuresLeft > 0) {
                --failuresLeft;
                throw std::bad_alloc();
            }
            view += bytes;
        },
        [&] { ++shownCalls; }, [&] { ++readAgainCalls; });
    int takes = 0;
    const auto receive = [&](const QByteArray &bytes) {
        Guarded([&] {
            held.receive([&] {
                ++takes;
                return bytes;
            });
        });
    };

    receive("one ");
    QCOMPARE(view, QByteArray("one "));
    QCOMPARE(shownCalls, 1);

    // Running out: the bytes taken are kept, and one box says so.
    failuresLeft = 2;
    receive("two ");
    QVERIFY(held.outOfMemory());
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].text, QStringLiteral("Out of memory."));
    QCOMPARE(shownCalls, 1);

    // Meanwhile nothing is taken from the link.
    receive("lost");
    QCOMPARE(takes, 2);

    // A retry still short fails quietly; the timer's, a second later, shows what was kept,
    // then has the links read again.
    held.retry();
    QVERIFY(held.outOfMemory());
    QCOMPARE(readAgainCalls, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!held.outOfMemory(), 5000);
    QCOMPARE(view, QByteArray("one two "));
    QCOMPARE(shownCalls, 2);
    QCOMPARE(readAgainCalls, 1);
    QCOMPARE(boxes.boxes.size(), 1);

    // The episode lasts until a read is shown: a shortage before that says nothing more...
    failuresLeft = 1;
    receive("three ");
    QCOMPARE(boxes.boxes.size(), 1);
    held.retry();
    QCOMPARE(view, QByteArray("one two three "));

    // ...and one after it is a new episode, reported again.
    receive("four ");
    failuresLeft = 1;
    receive("five ");
    QCOMPARE(boxes.boxes.size(), 2);
    held.retry();
    QCOMPARE(view, QByteArray("one two three four five "));
    QCOMPARE(readAgainCalls, 3);

    // A retry with nothing kept does nothing.
    held.retry();
    QCOMPARE(readAgainCalls, 3);
}

QTEST_MAIN(TestHeldReceive)
#include "tst_heldreceive.moc"
