// TCP client under load: a peer floods the client, shown in hex; then one click sends a large
// send area to a peer that reads slowly.
#include "app/form1.h"
#include "benchsupport.h"
#include "net/clientsocket.h"
#include "present/gbkmemo.h"
#include "testsupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// 64 MiB each way. The operand is widened to qsizetype before the shift. In hex display each byte
// takes three characters, so the flood ends at 67108864 * 3 = 201326592 characters.
constexpr qsizetype kFloodBytes = qsizetype(64) << 20;
constexpr qsizetype kSendBytes = qsizetype(64) << 20;
constexpr int kLimitMs = 120000;

char floodByte(qsizetype i)
{
    // The value follows from the position alone, so sender and checker agree without keeping a
    // copy. i * 31 by itself repeats every 256 bytes; adding i / 4093 shifts the pattern by one
    // every 4093 bytes, so a lost or doubled stretch shows. Byte 4093 is (126883 + 1) & 0xFF =
    // 0xA4.
    return char((i * 31 + i / 4093) & 0xFF);
}

// A loopback listener of the peer, in its own thread, as another program would be.
class Peer
{
public:
    // Listening starts here, before any thread exists, so port() is valid at once and a client may
    // connect before the thread reaches accept.
    Peer() { m_listener = BenchSockets::listenOnLoopback(&m_port); }
    ~Peer()
    {
        // Wakes a peer still waiting for the client, so that a failed run still ends.
        BenchSockets::stopAccepting(m_listener);
        if (m_thread.joinable())
            m_thread.join();
        // Closed only after the join, because the thread may still be waiting on this handle.
        BenchSockets::close(m_listener);
    }
    quint16 port() const { return m_port; }

    void flood()
    {
        // One Peer serves one run: assigning to a std::thread that is still joinable ends the
        // program, so call either flood() or readSlowly(), once.
        m_thread = std::thread([this, listener = m_listener] {
            const BenchSocket fd = acceptClient(listener);
            QByteArray chunk(1 << 20, Qt::Uninitialized);
            for (qsizetype sent = 0; sent < kFloodBytes; sent += chunk.size()) {
                for (qsizetype i = 0; i < chunk.size(); ++i)
                    chunk[i] = floodByte(sent + i);
                // A send may take only part of the chunk; off marks where the next one goes on.
                for (qsizetype off = 0; off < chunk.size();) {
                    const qint64 n
                        = BenchSockets::send(fd, chunk.constData() + off, chunk.size() - off);
                    if (n <= 0)
                        break;
                    off += n;
                }
            }
            // Closing ends the connection from this side; floodIntoHexView() then waits for the
            // button to return to its unconnected text.
            BenchSockets::close(fd);
        });
    }

    // Reads slowly until the expected bytes have come or the connection ends.
    void readSlowly(qsizetype expected)
    {
        m_thread = std::thread([this, expected, listener = m_listener] {
            const BenchSocket fd = acceptClient(listener);
            QByteArray chunk(32 << 10, Qt::Uninitialized);
            while (received.size() < expected) {
                const qint64 n = BenchSockets::receive(fd, chunk.data(), chunk.size());
                if (n <= 0)
                    break;
                received.append(chunk.constData(), n);
                // At most 32 KiB per millisecond: 64 MiB needs at least 2048 reads, so about two
                // seconds. The sender is thus likely to run ahead of the reader.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            BenchSockets::close(fd);
            // Set last, so once another thread sees it true, received no longer changes and can be
            // compared. It also becomes true when the connection ends early, so it does not mean
            // that everything came.
            done = true;
        });
    }

    QByteArray received;
    std::atomic<bool> done {false};

private:
    // A stalled client ends the peer's waits after a while instead of blocking the run.
    static BenchSocket acceptClient(BenchSocket listener)
    {
        const BenchSocket fd = BenchSockets::accept(listener);
        BenchSockets::setTimeouts(fd, 20, 20);
        return fd;
    }

    BenchSocket m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

// Runs the user-interface thread's event loop until the condition holds; false means the limit
// passed. processEvents sleeps until something happens, so condition and limit are tested again
// after each batch of events.
template <typename Done>
bool runUntil(Done done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > kLimitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool floodShownCorrectly(const QByteArray &shown)
{
    static const char digits[] = "0123456789ABCDEF";
    if (shown.size() != kFloodBytes * 3)
        return false;
    for (qsizetype i = 0; i < kFloodBytes; ++i) {
        const auto b = quint8(floodByte(i));
        // Byte i is shown at 3 * i as two upper-case digits and a space: 0xA4 must read "A4 ".
        const char *p = shown.constData() + i * 3;
        if (p[0] != digits[b >> 4] || p[1] != digits[b & 15] || p[2] != ' ')
            return false;
    }
    return true;
}

void floodIntoHexView(TForm1 &form)
{
    Peer peer;
    peer.flood();
    form.chk_TcpHex->setChecked(true);
    form.Edit2->setText(QString::number(peer.port()));
    TimerLateness lateness;
    lateness.start();
    QElapsedTimer clock;
    clock.start();
    // The clock already runs, so the rate includes making the connection.
    form.Button4->click();
    // Only the length is polled, which is cheap enough to repeat; the content is compared once,
    // after the time has been taken.
    const bool finished = runUntil([&] { return form.Memo3->textLength() >= kFloodBytes * 3; });
    const double seconds = clock.nsecsElapsed() / 1e9;
    lateness.stop();
    const bool correct = finished && floodShownCorrectly(form.Memo3->text());
    if (!correct)
        std::printf("flood: %s\n", finished ? "shown bytes differ from those sent" : "timed out");
    // A wrong or unfinished display gives 0 instead of a rate. A correct one shown in 4 s gives 64
    // / 4 = 16 MiB/s.
    printFigure(QStringLiteral("tcp_client_flood"), correct ? kFloodBytes / 1048576.0 / seconds : 0,
        QStringLiteral("MiB/s"));
    printFigure(QStringLiteral("tcp_client_timer_late_p99"), lateness.percentileMs(99),
        QStringLiteral("ms"));
    // The same button connects and disconnects, so the next part must not click it before this
    // connection has ended.
    runUntil([&] { return form.Button4->text() == QStringLiteral("连接"); });
    form.Memo3->clear();
}

void sendToSlowReader(TForm1 &form)
{
    // Lines of 80 characters, each telling its own number, so that order shows.
    QString area;
    QByteArray expected;
    // 82 is a line on the wire: 80 characters and CR LF. In the send area it ends in LF only,
    // hence 81 below. This makes 818400 lines, or 67108800 bytes.
    const qsizetype lines = kSendBytes / 82;
    area.reserve(lines * 81);
    expected.reserve(lines * 82);
    for (qsizetype i = 0; i < lines; ++i) {
        QByteArray line = QByteArray::number(i).rightJustified(10, '0');
        line += QByteArray(70, char('a' + i % 26));
        area += QLatin1String(line) + QLatin1Char('\n');
        expected += line + "\r\n";
    }
    form.Memo4->setPlainText(area);
    area.clear();
    form.ck_netsend->setChecked(false);

    Peer peer;
    peer.readSlowly(expected.size());
    form.Edit2->setText(QString::number(peer.port()));
    form.Button4->click();
    if (!runUntil([&] { return form.Button4->text() == QStringLiteral("断开"); })) {
        std::printf("send: no connection\n");
        printFigure(QStringLiteral("tcp_client_send_complete"), 0);
        return;
    }
    form.Button3->click();
    runUntil([&] { return peer.done.load(); });
    // Both are needed, as done alone also follows a connection that ended early.
    const bool complete = peer.done && peer.received == expected;
    if (!complete)
        std::printf("send: %lld of %lld bytes arrived%s\n", qlonglong(peer.received.size()),
            qlonglong(expected.size()),
            peer.received == expected.left(peer.received.size()) ? " in order" : ", out of order");
    printFigure(QStringLiteral("tcp_client_send_complete"), complete ? 1 : 0);
    form.Button4->click();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Declared before the form, and so destroyed after it.
    MessageBoxCatcher boxes;
    TForm1 form([] { return QStringLiteral("127.0.0.1"); });
    form.Edit1->setText(QStringLiteral("127.0.0.1"));
    floodIntoHexView(form);
    sendToSlowReader(form);
    for (const SeenMessageBox &box : boxes.boxes)
        std::printf("message box: %s\n", qPrintable(box.text));
    return 0;
}
