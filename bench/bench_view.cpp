// Receive views under a flood: chunks arrive through the event loop one event per chunk, as a
// socket delivers them, into the window's own views at their real size. Each rate runs from
// the first chunk to the first repaint after the last one.
#include "benchsupport.h"

#include "app/form1.h"
#include "present/gbkmemo.h"
#include "present/hexcodec.h"
#include "present/receiveview.h"
#include "present/rowindex.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QStringList>
#include <QStringEncoder>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>
#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// Counts the paints of one widget.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(QWidget *w) { w->installEventFilter(this); }
    int paints = 0;
    std::function<void()> onPaint;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint) {
            ++paints;
            if (onPaint)
                onPaint();
        }
        return false;
    }
};

// Hands out chunks one posted event at a time.
class Feeder : public QObject
{
public:
    using Sink = std::function<void(QByteArrayView)>;

    // Seconds from the first chunk to the first paint of target after the last chunk.
    double run(QWidget *target, const QByteArray &pool, qint64 chunk, qint64 total, Sink sink)
    {
        m_pool = pool;
        m_chunk = chunk;
        m_total = total;
        m_sent = 0;
        m_sink = std::move(sink);
        PaintWatch watch(target);
        QEventLoop loop;
        bool done = false;
        qint64 endNs = 0;
        watch.onPaint = [&] {
            if (m_sent >= m_total && !done) {
                done = true;
                endNs = m_clock.nsecsElapsed();
                loop.quit();
            }
        };
        m_clock.start();
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
        loop.exec();
        return double(endNs) / 1e9;
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::User)
            return QObject::event(e);
        const qint64 n = std::min(m_chunk, m_total - m_sent);
        const qint64 at = m_sent % m_pool.size();
        m_sink(QByteArrayView(m_pool).sliced(at, std::min(n, m_pool.size() - at)));
        m_sent += n;
        if (m_sent < m_total)
            QCoreApplication::postEvent(this, new QEvent(QEvent::User));
        return true;
    }

private:
    QByteArray m_pool;
    qint64 m_chunk = 0;
    qint64 m_total = 0;
    qint64 m_sent = 0;
    Sink m_sink;
    QElapsedTimer m_clock;
};

QByteArray randomBytes(qint64 n)
{
    QByteArray out(n, Qt::Uninitialized);
    QRandomGenerator gen(20261215);
    for (char &c : out)
        c = char(gen.bounded(256));
    return out;
}

// A screen reader's question after each key: the caret, then the character before it, at the
// end of a received GBK text of the given size. Microseconds, the median of 21 asks.
double a11yQuery(GbkMemo *memo, const QByteArray &gbk, qint64 size)
{
    memo->clear();
    for (qint64 at = 0; at < size; at += 64 * 1024) {
        const qint64 at0 = at % gbk.size();
        memo->appendText(QByteArrayView(gbk).sliced(at0, std::min<qint64>(64 * 1024, size - at)));
    }
    memo->setSelection(memo->textLength(), memo->textLength());
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(memo);
    QAccessibleTextInterface *text = iface ? iface->textInterface() : nullptr;
    if (!text)
        qFatal("the receive view has no accessible text");
    std::vector<double> times;
    qint64 sink = 0;
    for (int i = 0; i < 21; ++i) {
        QElapsedTimer t;
        t.start();
        const int caret = text->cursorPosition();
        sink += text->text(caret - 1, caret).size();
        times.push_back(double(t.nsecsElapsed()) / 1e3);
    }
    if (sink != 21)
        qFatal("the accessible text before the caret is not one character");
    std::sort(times.begin(), times.end());
    memo->clear();
    return times[times.size() / 2];
}

double mibPerSecond(qint64 bytes, double seconds)
{
    return double(bytes) / double(kMiB) / seconds;
}

// Times the thread was taken off the processor against its will so far. Windows counts no
// such thing for a thread: there every append counts as one that kept the processor.
long preemptions()
{
#ifdef _WIN32
    return 0;
#else
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
#endif
}

// A hex view grown from empty to 5 billion characters by 1400-byte datagrams, as a UDP flood
// fills it, through the event loop with its paints. The costliest single append, in ms: no
// append may cost more than a frame however large the view already is. On a shared machine an
// append may also wait while another process runs: the costliest of the appends during which
// the thread kept the processor tells the view's own cost apart. Also how late a 10 ms timer
// came at worst, which counts the paints and whatever else runs between appends.
void appendMax5G(Feeder &feeder, const ReceiveView &net, const QByteArray &random)
{
    constexpr qint64 kDatagram = 1400;
    constexpr qint64 kCharacters = 5'000'000'000;
    const qint64 total = (kCharacters + 2) / 3;
    // A whole number of datagrams, so that every append is a full one.
    const QByteArray pool = random.left(random.size() / kDatagram * kDatagram);
    net.hexBox->setChecked(true);
    net.memo->clear();
    struct Append
    {
        qint64 ns = 0;
        qint64 at = 0;
    };
    Append worst;
    Append worstKept;
    qint64 preempted = 0;
    // Appends over a frame that kept the processor, by the view's size in billions of
    // characters: where a stall of the view's own lives.
    std::vector<int> slowByBillion(6, 0);
    QElapsedTimer clock;
    TimerLateness lateness;
    lateness.start();
    const double seconds = feeder.run(net.memo->viewport(), pool, kDatagram, total,
        [&](QByteArrayView chunk) {
            const long before = preemptions();
            clock.start();
            AppendReceived(net, chunk);
            const Append a {clock.nsecsElapsed(), net.memo->textLength()};
            const bool kept = preemptions() == before;
            preempted += kept ? 0 : 1;
            if (a.ns > worst.ns)
                worst = a;
            if (kept && a.ns > worstKept.ns)
                worstKept = a;
            if (kept && a.ns > 16'000'000)
                ++slowByBillion[size_t(std::min<qint64>(5, a.at / 1'000'000'000))];
        });
    lateness.stop();
    if (net.memo->textLength() != 3 * total)
        qFatal("the view holds %lld characters, not %lld", qlonglong(net.memo->textLength()),
            qlonglong(3 * total));
    printFigure(QStringLiteral("view_append_max_5G"), double(worst.ns) / 1e6, QStringLiteral("ms"));
    std::printf("costliest append at %.3f G characters; %lld of %lld appends were preempted\n",
        double(worst.at) / 1e9, qlonglong(preempted), qlonglong((total + kDatagram - 1) / kDatagram));
    printFigure(QStringLiteral("view_append_max_5G_unpreempted"), double(worstKept.ns) / 1e6,
        QStringLiteral("ms"));
    std::printf("costliest append that kept the processor at %.3f G characters\n",
        double(worstKept.at) / 1e9);
    QStringList slow;
    for (int n : slowByBillion)
        slow << QString::number(n);
    std::printf("appends over 16 ms that kept the processor, by billions of characters: %s\n",
        qPrintable(slow.join(' ')));
    printFigure(QStringLiteral("view_5G_timer_late_max"), lateness.percentileMs(100),
        QStringLiteral("ms"));
    printFigure(QStringLiteral("view_5G_MiB_per_s"), mibPerSecond(total, seconds),
        QStringLiteral("MiB/s"));
    net.memo->clear();
}

// A line of a GiB without a line break, of words, blanks and double-byte characters, received
// in 64 KiB chunks that cut characters anywhere: the rate, the costliest append, and whether the
// rows laid out append by append are those of a layout from scratch (1, else 0), checked on the
// rows alone so that the text is held once at a time.
void line1GiB(Feeder &feeder, const ReceiveView &net)
{
    constexpr qint64 kLine = qint64(1) << 30;
    constexpr qint64 kChunk = 64 * 1024;
    QStringEncoder encoder("GBK");
    const QByteArray pieces[] = {"word ", "x", " ", encoder.encode(QStringLiteral("中文字")),
        "averyveryverylongwordwithoutanyblankatall", "    ", "0x1F,", "value=42 "};
    QRandomGenerator gen(9);
    QByteArray pool;
    while (pool.size() < 4 * kMiB)
        pool += pieces[gen.bounded(int(std::size(pieces)))];
    pool.truncate(4 * kMiB);
    net.hexBox->setChecked(false);
    net.memo->clear();
    qint64 worstNs = 0;
    QElapsedTimer clock;
    const double seconds = feeder.run(net.memo->viewport(), pool, kChunk, kLine,
        [&](QByteArrayView chunk) {
            clock.start();
            AppendReceived(net, chunk);
            SelectAndScrollToEnd(net);
            worstNs = std::max(worstNs, clock.nsecsElapsed());
        });
    if (net.memo->textLength() != kLine || net.memo->lineCount() < 2)
        qFatal("the line is not shown whole");
    net.memo->clear();
    printFigure(QStringLiteral("view_line_1GiB"), mibPerSecond(kLine, seconds),
        QStringLiteral("MiB/s"));
    printFigure(QStringLiteral("view_line_1GiB_append_max"), double(worstNs) / 1e6,
        QStringLiteral("ms"));

    const TextMetrics m(net.memo->font());
    TextStore store;
    RowIndex rows;
    rows.setWidth(260);
    for (qint64 at = 0; at < kLine; at += kChunk) {
        store.append(QByteArrayView(pool).sliced(at % pool.size(), kChunk));
        rows.appended(store, m);
    }
    RowIndex scratch;
    scratch.setWidth(260);
    scratch.reset(store, m);
    bool same = rows.count() == scratch.count();
    for (int r = 0; same && r < scratch.count(); ++r)
        same = rows.start(r) == scratch.start(r);
    printFigure(QStringLiteral("view_line_1GiB_rows_match"), same ? 1 : 0);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TForm1 form([] { return QStringLiteral("127.0.0.1"); });
    form.show();
    const ReceiveView net = form.networkView();
    const ReceiveView serial = form.serialView();
    Feeder feeder;
    // The data is made before the timer starts, so that only the view's work can delay it.
    const QByteArray random = randomBytes(4 * kMiB);
    const QByteArray gbk = gbkText();
    // Named parts only, when given: "bench_view text 5G".
    const QStringList only = app.arguments().mid(1);
    auto part = [&only](const char *name) {
        return only.isEmpty() || only.contains(QLatin1String(name));
    };
    if (!only.isEmpty()) {
        auto tcp = [net](QByteArrayView chunk) {
            AppendReceived(net, chunk);
            SelectAndScrollToEnd(net);
        };
        if (part("hex")) {
            net.hexBox->setChecked(true);
            printFigure(QStringLiteral("view_hex_64MiB"),
                mibPerSecond(64 * kMiB,
                    feeder.run(net.memo->viewport(), random, 64 * 1024, 64 * kMiB, tcp)),
                QStringLiteral("MiB/s"));
            net.memo->clear();
        }
        if (part("text")) {
            net.hexBox->setChecked(false);
            printFigure(QStringLiteral("view_text_64MiB"),
                mibPerSecond(64 * kMiB,
                    feeder.run(net.memo->viewport(), gbk, 64 * 1024, 64 * kMiB, tcp)),
                QStringLiteral("MiB/s"));
            net.memo->clear();
        }
        if (part("line"))
            line1GiB(feeder, net);
        if (part("5G"))
            appendMax5G(feeder, net, random);
        return 0;
    }
    TimerLateness lateness;
    lateness.start();
    auto tcpPath = [](const ReceiveView &v) {
        return [v](QByteArrayView chunk) {
            AppendReceived(v, chunk);
            SelectAndScrollToEnd(v);
        };
    };

    // a, d: hex, 64 KiB chunks. A cleared view gives its memory back to the system, so every
    // run starts as cold as the first.
    net.hexBox->setChecked(true);
    double hex[3] = {};
    const qint64 hexSizes[3] = {4 * kMiB, 16 * kMiB, 64 * kMiB};
    for (int i : {0, 1, 2}) {
        // The machine is shared: the median of three runs.
        std::vector<double> rates;
        for (int k = 0; k < 3; ++k) {
            net.memo->clear();
            rates.push_back(mibPerSecond(hexSizes[i],
                feeder.run(net.memo->viewport(), random, 64 * 1024, hexSizes[i], tcpPath(net))));
        }
        std::sort(rates.begin(), rates.end());
        hex[i] = rates[rates.size() / 2];
        if (i == 2) {
            const double perChar = double(residentBytes()) / double(net.memo->textLength());
            printFigure(QStringLiteral("view_bytes_per_char"), perChar, QStringLiteral("B"));
        }
    }
    printFigure(QStringLiteral("view_hex_4MiB"), hex[0], QStringLiteral("MiB/s"));
    printFigure(QStringLiteral("view_hex_16MiB"), hex[1], QStringLiteral("MiB/s"));
    printFigure(QStringLiteral("view_hex_64MiB"), hex[2], QStringLiteral("MiB/s"));
    net.memo->clear();

    // b: the serial path, 1024-byte chunks, each followed by SelectAndScrollToEnd.
    serial.hexBox->setChecked(true);
    const double perByte = feeder.run(
        serial.memo->viewport(), random, 1024, 16 * kMiB, [serial](QByteArrayView chunk) {
            AppendReceived(serial, chunk);
            SelectAndScrollToEnd(serial);
        });
    printFigure(QStringLiteral("view_perbyte_16MiB"), mibPerSecond(16 * kMiB, perByte),
        QStringLiteral("MiB/s"));
    serial.memo->clear();

    // c: GBK text with line breaks and long lines, 64 KiB chunks.
    net.hexBox->setChecked(false);
    const double text = feeder.run(net.memo->viewport(), gbk, 64 * 1024, 64 * kMiB, tcpPath(net));
    printFigure(
        QStringLiteral("view_text_64MiB"), mibPerSecond(64 * kMiB, text), QStringLiteral("MiB/s"));
    net.memo->clear();

    lateness.stop();
    printFigure(
        QStringLiteral("view_timer_late_p99"), lateness.percentileMs(99), QStringLiteral("ms"));

    // The accessible text at the end of a small and of a large received text.
    printFigure(QStringLiteral("view_a11y_query_64KiB"), a11yQuery(net.memo, gbk, 64 * 1024),
        QStringLiteral("us"));
    printFigure(QStringLiteral("view_a11y_query_64MiB"), a11yQuery(net.memo, gbk, 64 * kMiB),
        QStringLiteral("us"));

    // f: the stock widget fed the same way, at 400 KB, against this view.
    const qint64 small = 400 * 1000;
    net.hexBox->setChecked(true);
    const double mine = feeder.run(net.memo->viewport(), random, 64 * 1024, small, tcpPath(net));
    net.memo->clear();
    QPlainTextEdit stock;
    stock.setFont(net.memo->font());
    stock.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    stock.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    stock.resize(net.memo->size());
    stock.show();
    const double theirs
        = feeder.run(stock.viewport(), random, 64 * 1024, small, [&stock](QByteArrayView chunk) {
              QByteArray hexText;
              ByteToHexText(hexText, chunk);
              stock.moveCursor(QTextCursor::End);
              stock.insertPlainText(QString::fromLatin1(hexText));
              stock.moveCursor(QTextCursor::End);
              stock.ensureCursorVisible();
          });
    printFigure(QStringLiteral("view_vs_plaintextedit"), theirs / mine, QStringLiteral("x"));
    stock.hide();

    line1GiB(feeder, net);
    appendMax5G(feeder, net, random);
    return 0;
}
