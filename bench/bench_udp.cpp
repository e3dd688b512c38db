// A peer on loopback floods the tool's UDP port, first paced at 20,000 datagrams a second,
// then as fast as it can; the window must show every paced datagram and stay responsive.
// Then unpaced floods of 1400-byte datagrams (the usual size on Ethernet) and 9000-byte ones
// (jumbo frames), 5 s each, in text and in hex display, after one that is not measured: the
// window must keep answering.

#include "app/form1.h"
#include "benchsupport.h"
#include "net/udpserver.h"
#include "present/gbkmemo.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QUdpSocket>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

constexpr int kDatagrams = 100000;
constexpr int kDatagramSize = 100;
constexpr int kPerSecond = 20000;
// Bounds on every wait, so that a lost datagram cannot hang the run.
constexpr int kPhaseLimitMs = 60000;
constexpr int kQuietMs = 2000;

// Datagram i: its number, then filler, all printable so that the text shows it whole.
QByteArray datagram(int i)
{
    return QByteArray::number(i).rightJustified(10, '0') + QByteArray(kDatagramSize - 10, 'u');
}

// The peer, in a thread of its own so that the window's thread is the tool's alone.
class Peer
{
public:
    Peer()
    {
        std::promise<quint16> port;
        m_port = port.get_future();
        m_thread = std::thread([this, bound = std::move(port)]() mutable { run(bound); });
    }
    ~Peer()
    {
        m_phase.store(Done);
        m_thread.join();
    }

    quint16 port() { return m_port.get(); }
    void startBurst() { m_phase.store(Burst); }
    bool pacedDone() const { return m_pacedSent.load() >= 0; }
    bool burstDone() const { return m_burstSent.load() >= 0; }
    int pacedSent() const { return m_pacedSent.load(); }
    int burstSent() const { return m_burstSent.load(); }

private:
    enum Phase { Paced, Burst, Done };

    void run(std::promise<quint16> &bound)
    {
        QUdpSocket socket;
        socket.bind(QHostAddress::LocalHost, 0);
        bound.set_value(socket.localPort());
        // The tool's port is where its first datagram comes from.
        if (!socket.waitForReadyRead(kPhaseLimitMs))
            return;
        const quint16 tool = quint16(socket.receiveDatagram().senderPort());

        m_pacedSent.store(sendPaced(socket, tool));
        while (m_phase.load() == Paced)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (m_phase.load() == Burst)
            m_burstSent.store(sendBurst(socket, tool));
    }

    static int sendPaced(QUdpSocket &socket, quint16 tool)
    {
        using namespace std::chrono;
        const auto start = steady_clock::now();
        int sent = 0;
        for (int i = 0; i < kDatagrams;) {
            const auto due = duration_cast<microseconds>(steady_clock::now() - start).count()
                * kPerSecond / 1000000;
            for (; i < kDatagrams && i <= due; ++i)
                sent += socket.writeDatagram(datagram(i), QHostAddress::LocalHost, tool) > 0;
            std::this_thread::sleep_for(microseconds(200));
        }
        return sent;
    }

    static int sendBurst(QUdpSocket &socket, quint16 tool)
    {
        int sent = 0;
        for (int i = 0; i < kDatagrams; ++i)
            sent += socket.writeDatagram(datagram(i), QHostAddress::LocalHost, tool) > 0;
        return sent;
    }

    std::future<quint16> m_port;
    std::atomic<int> m_phase {Paced};
    std::atomic<int> m_pacedSent {-1};
    std::atomic<int> m_burstSent {-1};
    std::thread m_thread;
};

// Sends datagrams of one size to the tool as fast as it can, from a thread of its own, until
// told to stop.
class Flood
{
public:
    Flood(quint16 tool, int size)
        : m_thread([this, tool, size] { run(tool, size); })
    {
    }
    ~Flood()
    {
        m_stop.store(true);
        m_thread.join();
    }
    int sent() const { return m_sent.load(); }

private:
    void run(quint16 tool, int size)
    {
        QUdpSocket socket;
        QByteArray payload(size, 'f');
        for (int i = 0; !m_stop.load(); ++i) {
            const QByteArray number = QByteArray::number(i).rightJustified(10, '0');
            payload.replace(0, number.size(), number);
            if (socket.writeDatagram(payload, QHostAddress::LocalHost, tool) > 0)
                m_sent.fetch_add(1);
        }
    }

    std::atomic<bool> m_stop {false};
    std::atomic<int> m_sent {0};
    std::thread m_thread;
};

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// One unpaced flood of 5 s into the view, in text or in hex display; then the queue is let
// run dry so that the next flood starts from nothing. Unless report is false, its figures are
// printed.
void flood(TForm1 &form, quint16 tool, int size, bool hex, bool report = true)
{
    constexpr int kFloodMs = 5000;
    form.chk_TcpHex->setChecked(hex);
    form.Memo3->clear();
    const QString name = QStringLiteral("%1_%2").arg(size).arg(hex ? "hex" : "text");
    TimerLateness lateness;
    int sent = 0;
    {
        lateness.start();
        Flood peer(tool, size);
        spin(kFloodMs);
        lateness.stop();
        sent = peer.sent();
    }
    const qint64 perDatagram = hex ? 3 * qint64(size) : size;
    const double shownPerSecond = double(form.Memo3->textLength() / perDatagram) * 1000 / kFloodMs;
    if (report) {
        printFigure(QStringLiteral("udp_timer_late_p99_") + name, lateness.percentileMs(99),
            QStringLiteral("ms"));
        printFigure(QStringLiteral("udp_timer_late_p50_") + name, lateness.percentileMs(50),
            QStringLiteral("ms"));
        printFigure(QStringLiteral("udp_sent_per_s_") + name, double(sent) * 1000 / kFloodMs,
            QStringLiteral("datagrams/s"));
        printFigure(QStringLiteral("udp_shown_per_s_") + name, shownPerSecond,
            QStringLiteral("datagrams/s"));
    }
    // What is still queued is shown, and the view emptied, before the next flood.
    QElapsedTimer drain;
    drain.start();
    do {
        form.Memo3->clear();
        spin(300);
    } while (form.Memo3->textLength() > 0 && drain.elapsed() < kPhaseLimitMs);
    form.Memo3->clear();
}

int shown(const TForm1 &form)
{
    return int(form.Memo3->textLength() / kDatagramSize);
}

// Runs the event loop until done() holds, or until the count shown has not grown for a
// while once the peer is through, or until the limit.
void runUntil(
    const TForm1 &form, const std::function<bool()> &peerDone, const std::function<bool()> &done)
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    int last = -1;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (shown(form) != last) {
            last = shown(form);
            quiet.restart();
        }
        if (done() || total.elapsed() > kPhaseLimitMs || (peerDone() && quiet.elapsed() > kQuietMs))
            loop.quit();
    });
    check.start(20);
    loop.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TForm1 form([] { return QStringLiteral("127.0.0.1"); });
    form.show();
    form.ComboBox2->setCurrentIndex(2);
    form.chk_TcpHex->setChecked(false);
    form.Memo3->clear();

    Peer peer;
    form.Edit1->setText(QStringLiteral("127.0.0.1"));
    form.Edit2->setText(QString::number(peer.port()));
    form.Memo4->setPlainText(QStringLiteral("x"));
    form.Button3->click();

    TimerLateness lateness;
    lateness.start();
    runUntil(
        form, [&] { return peer.pacedDone(); },
        [&] { return peer.pacedDone() && shown(form) >= peer.pacedSent(); });
    lateness.stop();
    printFigure(QStringLiteral("udp_paced_sent"), peer.pacedSent(), QStringLiteral("datagrams"));
    printFigure(QStringLiteral("udp_paced_shown"), shown(form), QStringLiteral("datagrams"));
    printFigure(
        QStringLiteral("udp_timer_late_p99"), lateness.percentileMs(99), QStringLiteral("ms"));
    // Every datagram shown, in order and unchanged: 1, else 0.
    QByteArray expected;
    expected.reserve(qsizetype(peer.pacedSent()) * kDatagramSize);
    for (int i = 0; i < peer.pacedSent(); ++i)
        expected += datagram(i);
    printFigure(QStringLiteral("udp_paced_intact"), form.Memo3->text() == expected ? 1 : 0);

    form.Memo3->clear();
    peer.startBurst();
    runUntil(
        form, [&] { return peer.burstDone(); },
        [&] { return peer.burstDone() && shown(form) >= peer.burstSent(); });
    printFigure(QStringLiteral("udp_burst_sent"), std::max(0, peer.burstSent()),
        QStringLiteral("datagrams"));
    printFigure(QStringLiteral("udp_burst_shown"), shown(form), QStringLiteral("datagrams"));

    const quint16 tool = form.IdUDPServer1->localPort();
    // A flood first that is not measured. The first flood of a run fills memory that the
    // process has not held before, and on a virtual machine that costs several times what
    // memory a flood before it gave back does: whichever display went first came out slower
    // for it, text or hex. After this one, each flood starts where the one before it left.
    flood(form, tool, 1400, true, false);
    for (const int size : {1400, 9000})
        for (const bool hex : {false, true})
            flood(form, tool, size, hex);
    return 0;
}
