// Typing into a large received hex view: 4 MiB, 64 MiB and 256 MiB of 00h shown in hex, then keys
// typed in the middle of the text one at a time, with the event loop running between keys as it
// does while a person types. Each key's time runs from the key press to the end of the repaint it
// causes; the timer lateness shows whether the window stays responsive meanwhile.
#include "benchsupport.h"

#include "present/gbkmemo.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <algorithm>
#include <vector>

namespace {

// Lets the event loop run for a while, so that pending layout and painting get their turn.
void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void typeInto(qint64 mib)
{
    GbkMemo memo;
    memo.resize(640, 480);
    memo.show();
    memo.appendHex(QByteArray(mib * 1024 * 1024, '\0'));
    memo.setFocus();
    QApplication::processEvents();

    const qsizetype middle = memo.textLength() / 2 / 3 * 3 + 1;
    memo.setSelection(middle, middle);
    wait(50);

    TimerLateness lateness;
    lateness.start();
    std::vector<double> keys;
    for (int i = 0; i < 40; ++i) {
        QElapsedTimer t;
        t.start();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QApplication::sendEvent(&memo, &press);
        memo.viewport()->repaint();
        keys.push_back(double(t.nsecsElapsed()) / 1e6);
        if (qEnvironmentVariableIsSet("VIEWEDIT_TRACE"))
            qInfo("key %d: %.2f ms", i, keys.back());
        wait(120); // a fast typist's pace
    }
    lateness.stop();
    // The first key also pays for what any first edit of a received text costs.
    const auto slow
        = std::count_if(keys.begin() + 1, keys.end(), [](double ms) { return ms > 16; });
    const double laterMax = *std::max_element(keys.begin() + 1, keys.end());
    std::sort(keys.begin(), keys.end());
    const QString prefix = QStringLiteral("view_edit_%1MiB_").arg(mib);
    printFigure(prefix + QStringLiteral("key_median"), keys[keys.size() / 2], QStringLiteral("ms"));
    printFigure(prefix + QStringLiteral("key_max"), keys.back(), QStringLiteral("ms"));
    printFigure(prefix + QStringLiteral("later_key_max"), laterMax, QStringLiteral("ms"));
    printFigure(
        prefix + QStringLiteral("later_keys_over_16ms"), double(slow), QStringLiteral("of 39"));
    printFigure(
        prefix + QStringLiteral("timer_late_p99"), lateness.percentileMs(99), QStringLiteral("ms"));
}

// The first key typed into 256 MiB of received hex, the slowest of the next 50, and the memory
// those 51 keys add: an edit should cost what it costs in a small view.
void firstKeys()
{
    constexpr qint64 kSize = qint64(256) * 1024 * 1024;
    GbkMemo memo;
    memo.resize(640, 480);
    memo.show();
    {
        const QByteArray zeros(kSize, '\0');
        for (qint64 at = 0; at < kSize; at += 64 * 1024)
            memo.appendHex(QByteArrayView(zeros).sliced(at, 64 * 1024));
    }
    memo.setFocus();
    QApplication::processEvents();
    const qsizetype middle = memo.textLength() / 2 / 3 * 3 + 1;
    memo.setSelection(middle, middle);
    wait(50);
    const qint64 before = residentBytes();
    std::vector<double> keys;
    for (int i = 0; i < 51; ++i) {
        QElapsedTimer t;
        t.start();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QApplication::sendEvent(&memo, &press);
        memo.viewport()->repaint();
        keys.push_back(double(t.nsecsElapsed()) / 1e6);
        if (qEnvironmentVariableIsSet("VIEWEDIT_TRACE"))
            qInfo("key %d: %.2f ms", i, keys.back());
        wait(120);
    }
    const double added = double(residentBytes() - before) / 1024.0 / 1024.0;
    printFigure(QStringLiteral("viewedit_first_key_256MiB"), keys.front(), QStringLiteral("ms"));
    printFigure(QStringLiteral("viewedit_slowest_key_256MiB"),
        *std::max_element(keys.begin() + 1, keys.end()), QStringLiteral("ms"));
    printFigure(QStringLiteral("viewedit_edit_memory_256MiB"), added, QStringLiteral("MiB"));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    typeInto(4);
    typeInto(64);
    firstKeys();
    return 0;
}
