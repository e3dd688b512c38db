// Byte-to-screen latency under a flood: a peer on loopback floods the TCP client with text as
// fast as the connection takes it and, every 10 ms, writes a marker line that carries its send
// time. Each marker's latency runs from just before the write() that carries it to the end of
// the first paint of the receive view whose text reaches past it. In a flood the view scrolls
// on by more than a screen between two paints, so that paint shows what followed the marker:
// the screen is then as current as the marker, which is what the figure is about.
#include "app/form1.h"
#include "benchsupport.h"
#include "testsupport.h"
#include "present/gbkmemo.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStringEncoder>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr int kFloodMs = 5000;
constexpr int kMarkerEveryMs = 10;
constexpr int kMaxMarkers = 4 * kFloodMs / kMarkerEveryMs;
// Bounds on every wait, so that a stalled run still ends.
constexpr int kLimitMs = 60000;

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Lines of 78 bytes and CR LF, ASCII and GBK mixed, as a device's log might read; a whole
// number of lines, so that the peer's writes never cut a character.
QByteArray floodText()
{
    QStringEncoder encoder("GBK");
    const QByteArray words[] = {
        encoder.encode(QStringLiteral("数据")),
        QByteArray("value=42 "),
        encoder.encode(QStringLiteral("接收区 ")),
        QByteArray("OK "),
        QByteArray("temperature 21.5C "),
        encoder.encode(QStringLiteral("网络连接")),
        QByteArray("0x1F,"),
    };
    QRandomGenerator gen(11);
    QByteArray out;
    for (int line = 0; line < 800; ++line) {
        QByteArray l;
        while (l.size() < 78)
            l += words[gen.bounded(int(std::size(words)))];
        l.truncate(78);
        qsizetype i = 0;
        while (i < l.size())
            i += uchar(l[i]) >= 0x81 ? 2 : 1;
        if (i > l.size())
            l[l.size() - 1] = ' ';
        out += l + "\r\n";
    }
    return out;
}

struct Marker
{
    // Bytes of the stream up to the marker's end, and when its write() began.
    qint64 end;
    qint64 sentNs;
};

// The peer, in its own thread: a loopback listener that floods the first client.
class Peer
{
public:
    Peer()
        : m_markers(kMaxMarkers)
    {
        m_listener = BenchSockets::listenOnLoopback(&m_port);
        m_thread = std::thread([this, listener = m_listener] { run(listener); });
    }
    ~Peer()
    {
        m_stop.store(true);
        BenchSockets::stopAccepting(m_listener);
        m_thread.join();
        BenchSockets::close(m_listener);
    }
    quint16 port() const { return m_port; }
    void stop() { m_stop.store(true); }
    bool done() const { return m_done.load(); }
    qint64 sent() const { return m_sent.load(); }
    int markers() const { return m_count.load(std::memory_order_acquire); }
    const Marker &marker(int i) const { return m_markers[size_t(i)]; }

private:
    void run(BenchSocket listener)
    {
        const BenchSocket fd = BenchSockets::accept(listener);
        if (fd < 0) {
            m_done.store(true);
            return;
        }
        BenchSockets::setTimeouts(fd, 0, 5);
        const QByteArray text = floodText();
        // 800 lines of 80 bytes: 64,000 bytes a write.
        qint64 sent = 0;
        qint64 nextMarker = nowNs();
        bool ok = true;
        while (ok && !m_stop.load()) {
            ok = sendAll(fd, text);
            sent += text.size();
            const qint64 now = nowNs();
            if (!ok || now < nextMarker || m_count.load() >= kMaxMarkers)
                continue;
            const int n = m_count.load();
            const QByteArray marker = QByteArrayLiteral(">>> marker ")
                + QByteArray::number(n).rightJustified(6, '0') + " sent at "
                + QByteArray::number(now).rightJustified(20, '0') + " ns\r\n";
            const qint64 at = nowNs();
            ok = sendAll(fd, marker);
            sent += marker.size();
            m_markers[size_t(n)] = {sent, at};
            m_count.store(n + 1, std::memory_order_release);
            nextMarker = at + qint64(kMarkerEveryMs) * 1000000;
            m_sent.store(sent);
        }
        m_sent.store(sent);
        BenchSockets::close(fd);
        m_done.store(true);
    }

    static bool sendAll(BenchSocket fd, const QByteArray &bytes)
    {
        for (qsizetype off = 0; off < bytes.size();) {
            const qint64 n = BenchSockets::send(fd, bytes.constData() + off, bytes.size() - off);
            if (n <= 0)
                return false;
            off += n;
        }
        return true;
    }

    BenchSocket m_listener = -1;
    quint16 m_port = 0;
    std::vector<Marker> m_markers;
    std::atomic<int> m_count {0};
    std::atomic<qint64> m_sent {0};
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_done {false};
    std::thread m_thread;
};

// The application, watching the end of every paint of one widget.
class PaintClock : public QApplication
{
public:
    using QApplication::QApplication;
    QWidget *watched = nullptr;
    std::function<void(qint64 shownLength)> onPaintEnd;
    GbkMemo *memo = nullptr;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (receiver != watched || event->type() != QEvent::Paint || !onPaintEnd)
            return QApplication::notify(receiver, event);
        const qint64 length = memo->textLength();
        const bool result = QApplication::notify(receiver, event);
        onPaintEnd(length);
        return result;
    }
};

double percentile(std::vector<double> sorted, double p)
{
    if (sorted.empty())
        return 0;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, size_t(p / 100.0 * double(sorted.size())))];
}

} // namespace

int main(int argc, char **argv)
{
    PaintClock app(argc, argv);
    MessageBoxCatcher boxes;
    TForm1 form([] { return QStringLiteral("127.0.0.1"); });
    form.show();
    form.chk_TcpHex->setChecked(false);
    form.Memo3->clear();
    form.Edit1->setText(QStringLiteral("127.0.0.1"));

    Peer peer;
    std::vector<double> latencies;
    int shown = 0;
    app.watched = form.Memo3->viewport();
    app.memo = form.Memo3;
    app.onPaintEnd = [&](qint64 length) {
        const qint64 end = nowNs();
        for (const int count = peer.markers(); shown < count && peer.marker(shown).end <= length;
             ++shown)
            latencies.push_back(double(end - peer.marker(shown).sentNs) / 1e6);
    };

    TimerLateness lateness;
    lateness.start();
    form.Edit2->setText(QString::number(peer.port()));
    form.Button4->click();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kFloodMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    const qint64 floodLength = form.Memo3->textLength();
    const double floodSeconds = double(clock.nsecsElapsed()) / 1e9;
    lateness.stop();
    peer.stop();
    // What is still on its way is shown, so that every marker meets its paint.
    QElapsedTimer drain;
    drain.start();
    while (!(peer.done() && shown == peer.markers() && form.Memo3->textLength() >= peer.sent())
        && drain.elapsed() < kLimitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);

    if (shown != peer.markers() || latencies.empty())
        std::printf("markers: %d of %d painted\n", shown, peer.markers());
    printFigure(QStringLiteral("latency_flood_rate"),
        double(floodLength) / 1048576.0 / floodSeconds, QStringLiteral("MiB/s"));
    printFigure(QStringLiteral("latency_markers"), double(latencies.size()));
    printFigure(QStringLiteral("latency_marker_p50"), percentile(latencies, 50),
        QStringLiteral("ms"));
    printFigure(QStringLiteral("latency_marker_p99"), percentile(latencies, 99),
        QStringLiteral("ms"));
    printFigure(QStringLiteral("latency_marker_max"), percentile(latencies, 100),
        QStringLiteral("ms"));
    printFigure(QStringLiteral("latency_timer_late_p99"), lateness.percentileMs(99),
        QStringLiteral("ms"));
    for (const SeenMessageBox &box : boxes.boxes)
        std::printf("message box: %s\n", qPrintable(box.text));
    form.Button4->click();
    return 0;
}
