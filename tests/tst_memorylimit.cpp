// The real window in a memory cgroup with a limit, flooded over each link: it stops taking data
// before the kernel's out-of-memory killer would end it, says so once, holds the peer back
// where the link can, and after a clear goes on exactly where it stopped. The window runs in a
// process of its own (tests/memorylimit), so that a kill shows as one. Needs root and a memory
// cgroup to write, v1 or v2; skipped where there is none.

#include "limitedwindow.h"

#include "io/memorybudget.h"

#include <QTest>

namespace {

constexpr qint64 MiB = qint64(1) << 20;
constexpr qint64 kLimit = 512 * MiB;

} // namespace

class TestMemoryLimit : public QObject
{
    Q_OBJECT

private slots:
    void stopsBeforeTheKernel_data();
    void stopsBeforeTheKernel();
};

void TestMemoryLimit::stopsBeforeTheKernel_data()
{
    QTest::addColumn<int>("link");
    QTest::addColumn<bool>("hex");
    // How much is left when the link starts: all of it, or what the view has not filled yet
    // (text fills more slowly than hex, whose view keeps the bytes themselves).
    QTest::addColumn<qint64>("leave");
    QTest::newRow("tcp, hex") << int(Flood::Tcp) << true << qint64(-1);
    QTest::newRow("tcp, text, half full") << int(Flood::Tcp) << false << 192 * MiB;
    QTest::newRow("serial, text, nearly full") << int(Flood::Serial) << false << 64 * MiB;
    QTest::newRow("udp, text, nearly full") << int(Flood::Udp) << false << 64 * MiB;
}

void TestMemoryLimit::stopsBeforeTheKernel()
{
    QFETCH(int, link);
    QFETCH(bool, hex);
    QFETCH(qint64, leave);
    const auto kind = Flood::Link(link);
    const FloodOutcome out = RunFlood(kind, hex, kLimit, 2 * kLimit, leave);
    if (!out.skipped.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no memory cgroup with a limit can be made here (%1)")
                             .arg(out.skipped)));
    qInfo("box after %.1f s at %lld MiB of %lld, peak %lld MiB, peer wrote %lld MiB of %lld",
        out.secondsToBox, out.usageAtBox / MiB, kLimit / MiB, out.peak / MiB, out.written / MiB,
        out.offered / MiB);
    QVERIFY2(!out.killed, qPrintable(QStringLiteral("killed by signal %1").arg(out.signal)));
    QCOMPARE(out.oomKills, 0);
    QVERIFY2(out.failure.isEmpty(), qPrintable(out.failure));
    QCOMPARE(out.boxes, QStringList {QStringLiteral("Out of memory.")});
    // Most of the limit was used.
    QVERIFY2(out.usageAtBox > kLimit / 2,
        qPrintable(QStringLiteral("usage at the box: %1 MiB").arg(out.usageAtBox / MiB)));
    QVERIFY(out.resumed);
    if (kind == Flood::Udp)
        return; // the kernel drops datagrams the socket cannot hold: no pattern to follow
    QVERIFY(out.peerHeld);
    QVERIFY(out.written < out.offered);
    QVERIFY(out.shownBefore > 0);
    QCOMPARE(out.resumedAt, out.shownBefore);
}

QTEST_GUILESS_MAIN(TestMemoryLimit)
#include "tst_memorylimit.moc"
