// Memory under a limit: the real window in a memory cgroup of 1 GiB, a TCP peer offering 3 GiB,
// shown as text and in hex. The window must stop taking data before the kernel's out-of-memory
// killer ends it, and after a clear go on exactly where it stopped. Needs root and a memory
// cgroup to write (tests/memorylimit makes one and runs the window in it).
//
//   bench_memory                   the figures
//   bench_memory --without-budget  the same run with the budget blind, as the program was
//                                  before it had one
#include "benchsupport.h"
#include "limitedwindow.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr qint64 MiB = qint64(1) << 20;
constexpr qint64 kLimit = qint64(1) << 30;
constexpr qint64 kOffer = qint64(3) << 30;

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const bool withBudget = !app.arguments().contains(QStringLiteral("--without-budget"));
    qint64 worstGap = 0;
    for (const bool hex : {false, true}) {
        const QString mode = hex ? QStringLiteral("hex") : QStringLiteral("text");
        const FloodOutcome out = RunFlood(Flood::Tcp, hex, kLimit, kOffer, -1, withBudget);
        if (!out.skipped.isEmpty()) {
            std::printf("memory: not measured, no memory cgroup can be made here (%s)\n",
                qPrintable(out.skipped));
            return 0;
        }
        if (!out.failure.isEmpty())
            std::printf("memory %s: %s\n", qPrintable(mode), qPrintable(out.failure));
        std::printf("memory %s: %s after %.1f s; boxes: %s; peer wrote %lld MiB of %lld%s; "
                    "killed: %s (signal %d, kernel kills %lld)\n",
            qPrintable(mode), out.boxes.isEmpty() ? "ended" : "box", out.secondsToBox,
            qPrintable(out.boxes.join(QStringLiteral(" | "))), out.written / MiB, out.offered / MiB,
            out.peerHeld ? ", then held" : "", out.killed ? "yes" : "no", out.signal, out.oomKills);
        printFigure(QStringLiteral("memory_killed_%1").arg(mode), out.killed ? 1 : 0);
        printFigure(QStringLiteral("memory_used_at_box_%1").arg(mode),
            out.usageAtBox < 0 ? 0 : double(out.usageAtBox) / double(out.limit));
        // The highest usage of the whole run, box, repaint and copy of a screenful included,
        // and what of the reserve they took.
        printFigure(
            QStringLiteral("memory_peak_%1").arg(mode), double(out.peak) / double(out.limit));
        printFigure(QStringLiteral("memory_after_box_%1").arg(mode),
            double(out.peak - out.usageAtBox) / double(MiB), QStringLiteral("MiB"));
        printFigure(QStringLiteral("memory_seconds_to_box_%1").arg(mode), out.secondsToBox, "s");
        const qint64 gap = out.resumed && out.resumedAt >= 0 && out.shownBefore >= 0
            ? std::abs(out.resumedAt - out.shownBefore)
            : -1;
        worstGap = gap < 0 || worstGap < 0 ? -1 : std::max(worstGap, gap);
    }
    // Bytes missing or repeated after the clear; -1 when nothing came after it.
    printFigure(QStringLiteral("memory_resume_gap_bytes"), double(worstGap));
    return 0;
}
