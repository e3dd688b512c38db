// A 16 MiB flood through a pseudo-terminal into the window's serial view, in hex display.
// Figures: how fast the bytes are shown, CPU per MiB, bytes lost, and how late a 10 ms timer
// on the user-interface thread runs meanwhile. First, how long one look-up of the port list
// takes over a tree of 64 ports.
//
// On Windows the window opens COM1 and the benchmark plays the device on COM2, the other end
// of a pair (scripts/wine-run.sh --ports under Wine); the look-up is over the system's own
// ports.

#ifndef _WIN32
#include "../tests/serialpty.h"
#endif
#include "benchsupport.h"

#include "app/form1.h"
#include "present/gbkmemo.h"
#include "present/hexcodec.h"
#include "serial/portnames.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

#ifdef _WIN32
// The median time of one look-up of the system's serial ports.
bool measurePortLookUp()
{
    std::vector<double> times;
    const double cpuBefore = processCpuSeconds();
    qsizetype found = 0;
    for (int run = 0; run < 101; ++run) {
        QElapsedTimer clock;
        clock.start();
        found = CurrentSerialPorts().size();
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    const double cpuMs = (processCpuSeconds() - cpuBefore) * 1000.0 / double(times.size());
    std::sort(times.begin(), times.end());
    printFigure(
        QStringLiteral("serial_port_lookup_ms"), times[times.size() / 2], QStringLiteral("ms"));
    std::fprintf(stderr,
        "port look-up over the system's %lld ports: min %.2f max %.2f ms, CPU %.2f ms each\n",
        qlonglong(found), times.front(), times.back(), cpuMs);
    return true;
}
#else
// The median time of one look-up over 64 USB, ACM and on-board ports, among the virtual
// consoles that every system lists beside them.
bool measurePortLookUp()
{
    SerialRecordTree tree;
    bool built = tree.isValid();
    for (int i = 0; i < 16; ++i) {
        built = built && tree.add(QStringLiteral("ttyUSB%1|usb|FTDI|FT232R USB UART|A%1").arg(i))
            && tree.add(QStringLiteral("ttyACM%1|acm|Arduino LLC|Arduino Uno").arg(i));
    }
    for (int i = 0; i < 32; ++i)
        built = built && tree.add(QStringLiteral("ttyS%1|8250|%2").arg(i).arg(i < 28 ? 4 : 0))
            && tree.add(QStringLiteral("tty%1|virtual").arg(i))
            && tree.add(QStringLiteral("tty%1|virtual").arg(i + 32));
    for (int i = 0; i < 4; ++i)
        built = built && tree.add(QStringLiteral("ttyAMA%1|pl011").arg(i));
    if (!built || FindSerialPorts(tree.recordsDir(), tree.nodesDir()).size() != 64) {
        std::fprintf(stderr, "the tree of 64 ports could not be built\n");
        return false;
    }
    std::vector<double> times;
    const double cpuBefore = processCpuSeconds();
    for (int run = 0; run < 101; ++run) {
        QElapsedTimer clock;
        clock.start();
        const QList<SerialPort> ports = FindSerialPorts(tree.recordsDir(), tree.nodesDir());
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    const double cpuMs = (processCpuSeconds() - cpuBefore) * 1000.0 / double(times.size());
    std::sort(times.begin(), times.end());
    printFigure(
        QStringLiteral("serial_port_lookup_ms"), times[times.size() / 2], QStringLiteral("ms"));
    std::fprintf(stderr, "port look-up min %.2f max %.2f ms, CPU %.2f ms each\n", times.front(),
        times.back(), cpuMs);
    return true;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (!measurePortLookUp())
        return 1;
    constexpr qsizetype kSize = 16 * 1024 * 1024;
    constexpr double kMiB = double(kSize) / (1024 * 1024);

#ifdef _WIN32
    RawPort com2(QStringLiteral("COM2"));
    if (!com2.isOpen()) {
        std::fprintf(stderr, "no COM2 (error %lu): run under scripts/wine-run.sh --ports\n",
            com2.openError());
        return 1;
    }
#else
    PtyPort pty;
    if (!pty.isValid()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
#endif

    TForm1 form([] { return QStringLiteral("127.0.0.1"); });
    form.show();
#ifdef _WIN32
    form.ComboBox1->setCurrentText(QStringLiteral("COM1"));
#endif
    form.chk_ComHex->setChecked(true);
    form.Button1->click();
    if (form.Button1->text() != QStringLiteral("关闭串口")) {
        std::fprintf(stderr, "the port did not open\n");
        return 1;
    }

    // Let the window settle (first paint, fonts) before anything is measured.
    {
        QEventLoop settle;
        QTimer::singleShot(300, &settle, &QEventLoop::quit);
        settle.exec();
    }
    {
        TimerLateness idle;
        idle.start();
        QEventLoop settle;
        QTimer::singleShot(1000, &settle, &QEventLoop::quit);
        settle.exec();
        std::fprintf(stderr, "idle timer lateness p99 %.1f max %.1f ms\n", idle.percentileMs(99),
            idle.percentileMs(100));
    }

    QByteArray data(kSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < kSize; ++i)
        data[i] = char((i * 131 + i / 4099) & 0xFF);
    QByteArray expected;
    ByteToHexText(expected, data);

    TimerLateness lateness;
    lateness.start();
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer clock;
    clock.start();

    std::atomic<bool> written {false};
    std::thread device([&] {
#ifdef _WIN32
        written = com2.write(data, 300000);
#else
        written = pty.write(data, 300000);
#endif
    });

    QEventLoop loop;
    QTimer watch;
    qint64 lastGrowth = 0;
    qsizetype lastLength = 0;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const qsizetype length = form.Memo1->textLength();
        if (length != lastLength) {
            lastLength = length;
            lastGrowth = clock.elapsed();
        }
        // Done when all is shown, or when nothing more has come for a long while.
        if (length >= expected.size() || clock.elapsed() - lastGrowth > 20000)
            loop.quit();
    });
    watch.start(5);
    loop.exec();
    const double seconds = double(clock.elapsed()) / 1000.0;
    const double cpu = processCpuSeconds() - cpuBefore;
    lateness.stop();
    watch.stop();
    device.join();

    const QByteArray shown = form.Memo1->text();
    qsizetype same = 0;
    const qsizetype common = qMin(shown.size(), expected.size());
    while (same < common && shown[same] == expected[same])
        ++same;
    const qsizetype lostBytes = kSize - same / 3;

    printFigure(QStringLiteral("serial_flood"), kMiB / seconds, QStringLiteral("MiB/s"));
    printFigure(QStringLiteral("serial_cpu_per_MiB"), cpu / kMiB, QStringLiteral("s"));
    printFigure(QStringLiteral("serial_lost_bytes"), double(lostBytes));
    printFigure(
        QStringLiteral("serial_timer_late_p99"), lateness.percentileMs(99), QStringLiteral("ms"));
    std::fprintf(stderr, "timer lateness p50 %.1f p90 %.1f max %.1f ms\n",
        lateness.percentileMs(50), lateness.percentileMs(90), lateness.percentileMs(100));
    if (!written)
        std::fprintf(stderr, "the device could not write everything\n");

    form.Button1->click();
    return 0;
}
