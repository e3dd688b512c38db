// The network send area of the window holding one long line of hex text: SENDAREA_MIB MiB
// (default 8) pasted at once with Ctrl+V, keys typed at its end and in its middle, then one click
// of Button3 that sends it as hex to a peer on 127.0.0.1. Then the same keys in a stand-alone
// QPlainTextEdit set up as the window sets up its send areas, for comparison.
//
// Last, sends of SEND_MIB MiB (default 256) of hex digits, as hex and as text, over TCP and into
// a pseudo-terminal, each to a peer on a thread of its own that reads as fast as it can: how
// long the click holds the window, how late a 10 ms timer runs while the bytes go out, and how
// much memory the send adds to the area's own text.
//
// The area is driven only as a person drives it, with the clipboard and keys, so that any editor
// widget can stand in it; what it holds is known from what was pasted and typed, and the bytes
// the peer receives show whether the area really holds that. SENDAREA_LIMIT_S (default 300)
// bounds the run: key phases stop early when their share of it is spent, and say so.
//
// On Windows the serial send goes out of COM1 to the benchmark on COM2, the other end of a
// pair (scripts/wine-run.sh --ports under Wine).
#ifndef _WIN32
#include "../tests/serialpty.h"
#endif
#include "app/form1.h"
#include "benchsupport.h"
#include "present/gbkmemo.h"
#include "present/hexcodec.h"
#include "testsupport.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace {

constexpr int kKeysPerPlace = 25;
constexpr int kPaceMs = 120; // a fast typist's pace
constexpr int kConnectLimitMs = 10000;
constexpr int kDeliveryLimitMs = 60000;

QElapsedTimer g_run;
qint64 g_limitMs = 0;

qint64 remainingMs()
{
    return std::max<qint64>(0, g_limitMs - g_run.elapsed());
}

// Lets the event loop run for a while, so that pending layout and painting get their turn.
void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

template <typename Done>
bool runUntil(qint64 limitMs, Done done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double maximum(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// "00 01 02 ... FF 00 01 ..." cut at size characters: one line, no line break.
QByteArray hexLine(qsizetype size)
{
    static const char digits[] = "0123456789ABCDEF";
    QByteArray text(size, Qt::Uninitialized);
    char *out = text.data();
    for (qsizetype i = 0; i < size; ++i) {
        const auto byte = quint8(i / 3);
        switch (i % 3) {
        case 0:
            out[i] = digits[byte >> 4];
            break;
        case 1:
            out[i] = digits[byte & 15];
            break;
        default:
            out[i] = ' ';
            break;
        }
    }
    return text;
}

// Whatever widget the area is, it paints into its viewport if it scrolls, else into itself.
QWidget *canvasOf(QWidget *area)
{
    if (auto *scrolling = qobject_cast<QAbstractScrollArea *>(area))
        return scrolling->viewport();
    return area;
}

// One key press into the area, until it has been handled and the area repainted; in ms.
double pressKey(QWidget *area, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
    const QString &text = QString())
{
    QElapsedTimer clock;
    clock.start();
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(area, &press);
    canvasOf(area)->repaint();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(area, &release);
    return ms;
}

double paste(QWidget *area, const QByteArray &text)
{
    QApplication::clipboard()->setText(QString::fromLatin1(text));
    return pressKey(area, Qt::Key_V, Qt::ControlModifier);
}

// Typed keys make hex text too: "12 34 56 ...".
char typedChar(int i)
{
    return i % 3 == 2 ? ' ' : char('1' + i % 9);
}

struct Typing
{
    std::vector<double> ms;
    QByteArray typed;
    double lateP99 = 0;
};

// Types up to kKeysPerPlace keys at the caret, one at a time with the event loop running
// between them, until the budget is spent.
Typing typeKeys(QWidget *area, qint64 budgetMs)
{
    Typing typing;
    TimerLateness lateness;
    lateness.start();
    QElapsedTimer phase;
    phase.start();
    for (int i = 0; i < kKeysPerPlace && phase.elapsed() < budgetMs; ++i) {
        const char c = typedChar(i);
        const int key = c == ' ' ? int(Qt::Key_Space) : Qt::Key_0 + (c - '0');
        typing.ms.push_back(pressKey(area, key, Qt::NoModifier, QString(QLatin1Char(c))));
        typing.typed += c;
        if (qEnvironmentVariableIsSet("SENDAREA_TRACE"))
            qInfo("key %d: %.2f ms", i, typing.ms.back());
        wait(kPaceMs);
    }
    lateness.stop();
    typing.lateP99 = lateness.percentileMs(99);
    return typing;
}

// Where the middle of the text is: between two hex pairs.
qsizetype middleOf(const QByteArray &text)
{
    return text.size() / 2 / 3 * 3;
}

struct AreaRun
{
    double pasteMs = 0;
    double pasteSettledMs = 0;
    Typing atEnd;
    Typing inMiddle;
    QByteArray text; // what the area holds afterwards, by what was pasted and typed
};

// The slowest key under the name itself, then the median, the slowest at each place and the
// number typed.
void reportKeys(const QString &name, const AreaRun &run)
{
    std::vector<double> keys = run.atEnd.ms;
    keys.insert(keys.end(), run.inMiddle.ms.begin(), run.inMiddle.ms.end());
    if (keys.size() < 2 * kKeysPerPlace)
        std::printf("%s: time cap reached, %d keys at the end and %d in the middle typed\n",
            qPrintable(name), int(run.atEnd.ms.size()), int(run.inMiddle.ms.size()));
    const QString ms = QStringLiteral("ms");
    printFigure(name, maximum(keys), ms);
    printFigure(name + QStringLiteral("_median"), median(keys), ms);
    printFigure(name + QStringLiteral("_end_max"), maximum(run.atEnd.ms), ms);
    printFigure(name + QStringLiteral("_middle_max"), maximum(run.inMiddle.ms), ms);
    printFigure(name + QStringLiteral("_typed"), double(keys.size()),
        QStringLiteral("of %1").arg(2 * kKeysPerPlace));
}

// Paste and keys in the window's network send area, by clipboard and keys alone.
AreaRun editSendArea(QWidget *area, const QByteArray &text, const QString &size)
{
    AreaRun run;
    area->setFocus();
    QApplication::processEvents();

    pressKey(area, Qt::Key_A, Qt::ControlModifier); // the sample text goes
    run.pasteMs = paste(area, text);
    QElapsedTimer settle;
    settle.start();
    QApplication::processEvents();
    run.pasteSettledMs = run.pasteMs + double(settle.nsecsElapsed()) / 1e6;
    wait(50);

    pressKey(area, Qt::Key_End, Qt::ControlModifier);
    wait(50);
    run.atEnd = typeKeys(area, std::min(g_limitMs / 6, remainingMs()));

    // The caret goes to the middle as a person could put it there: the second half, with what
    // was typed at the end, pasted over everything, then the first half pasted at the start
    // leaves the caret between the halves.
    const qsizetype middle = middleOf(text);
    pressKey(area, Qt::Key_A, Qt::ControlModifier);
    paste(area, text.mid(middle) + run.atEnd.typed);
    pressKey(area, Qt::Key_Home, Qt::ControlModifier);
    paste(area, text.left(middle));
    QApplication::processEvents();
    wait(50);
    run.inMiddle = typeKeys(area, std::min(g_limitMs / 6, remainingMs()));
    run.text = text.left(middle) + run.inMiddle.typed + text.mid(middle) + run.atEnd.typed;

    const QString prefix = QStringLiteral("sendarea_");
    printFigure(prefix + QStringLiteral("paste_") + size, run.pasteMs, QStringLiteral("ms"));
    printFigure(
        prefix + QStringLiteral("paste_settled_") + size, run.pasteSettledMs, QStringLiteral("ms"));
    reportKeys(prefix + QStringLiteral("key_") + size, run);
    // The worse of the two places.
    printFigure(prefix + QStringLiteral("key_timer_late_p99"),
        std::max(run.atEnd.lateP99, run.inMiddle.lateP99), QStringLiteral("ms"));
    return run;
}

// The listening end of the link, on loopback, read in the benchmark's event loop while the
// window sends.
class Peer
{
public:
    Peer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            QTcpSocket *socket = m_server.nextPendingConnection();
            if (!socket || connection)
                return;
            connection = socket;
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                [this, socket] { received += socket->readAll(); });
            QObject::connect(
                socket, &QTcpSocket::disconnected, socket, [this] { disconnected = true; });
        });
    }
    quint16 port() const { return m_server.serverPort(); }

    QTcpSocket *connection = nullptr;
    QByteArray received;
    bool disconnected = false;

private:
    QTcpServer m_server;
};

// One click of Button3 in hex mode, as a TCP client connected to the peer.
void sendOnce(TForm1 &form, const QByteArray &text, const QString &size)
{
    Peer peer;
    form.ComboBox2->setCurrentIndex(0);
    form.ck_netsend->setChecked(true);
    form.Edit1->setText(QStringLiteral("127.0.0.1"));
    form.Edit2->setText(QString::number(peer.port()));
    form.Button4->click();
    if (!runUntil(kConnectLimitMs,
            [&] { return peer.connection && form.Button4->text() == QStringLiteral("断开"); })) {
        std::printf("send: no connection\n");
        printFigure(QStringLiteral("sendarea_sent_complete"), 0);
        return;
    }
    const QByteArray expected = HexTextToData(text);

    QElapsedTimer clock;
    clock.start();
    form.Button3->click();
    const double clickMs = double(clock.nsecsElapsed()) / 1e6;
    runUntil(std::min<qint64>(kDeliveryLimitMs, std::max<qint64>(remainingMs(), 5000)),
        [&] { return peer.received.size() >= expected.size() || peer.disconnected; });
    const double deliveredMs = double(clock.nsecsElapsed()) / 1e6;

    const bool complete = peer.received == expected;
    if (!complete)
        std::printf("send: %lld of %lld bytes arrived%s\n", qlonglong(peer.received.size()),
            qlonglong(expected.size()),
            peer.received == expected.left(peer.received.size()) ? " in order" : ", differing");
    printFigure(QStringLiteral("sendarea_click_") + size, clickMs, QStringLiteral("ms"));
    printFigure(QStringLiteral("sendarea_sent_complete"), complete ? 1 : 0);
    if (complete)
        printFigure(
            QStringLiteral("sendarea_delivered_") + size, deliveredMs, QStringLiteral("ms"));
    form.Button4->click();
    runUntil(kConnectLimitMs, [&] { return peer.disconnected; });
}

// The same text and keys in a QPlainTextEdit made as the window made its send areas, placed by
// its own interface: what the window's area is measured against.
void compareWithPlainTextEdit(
    const QWidget *area, const AreaRun &run, const QByteArray &text, const QString &size)
{
    if (remainingMs() < 10000) {
        std::printf("comparison: skipped, time cap reached\n");
        return;
    }
    QPlainTextEdit plain;
    plain.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    plain.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    plain.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    plain.setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    plain.setFont(area->font());
    plain.resize(area->size());
    plain.show();
    plain.setFocus();
    plain.setPlainText(QString::fromLatin1(text));
    plain.moveCursor(QTextCursor::End);
    QApplication::processEvents();
    wait(50);

    AreaRun own;
    const qint64 share = g_limitMs / 12;
    own.atEnd = typeKeys(&plain, std::min(share, remainingMs() / 2));
    QTextCursor cursor = plain.textCursor();
    cursor.setPosition(int(middleOf(text)));
    plain.setTextCursor(cursor);
    QApplication::processEvents();
    wait(50);
    own.inMiddle = typeKeys(&plain, std::min(share, remainingMs()));

    reportKeys(QStringLiteral("plaintextedit_key_") + size, own);
    std::vector<double> areaKeys = run.atEnd.ms;
    areaKeys.insert(areaKeys.end(), run.inMiddle.ms.begin(), run.inMiddle.ms.end());
    std::vector<double> plainKeys = own.atEnd.ms;
    plainKeys.insert(plainKeys.end(), own.inMiddle.ms.begin(), own.inMiddle.ms.end());
    if (areaKeys.empty() || plainKeys.empty() || median(plainKeys) <= 0) {
        std::printf("comparison: no keys to compare\n");
        return;
    }
    // The ratio of medians; plaintextedit_key_*_typed says on how many keys it rests.
    // Printed as the stock editor's time over the memo's, as the memo's is the smaller by far.
    printFigure(QStringLiteral("sendarea_vs_plaintextedit"), median(plainKeys) / median(areaKeys),
        QStringLiteral("times faster"));
}

// Lines of 64 hex digits and CR LF, cut at size: what a firmware image pasted as hex looks
// like, and half its size in bytes.
QByteArray hexDigitLines(qint64 size)
{
    static const char digits[] = "0123456789ABCDEF";
    QByteArray text(size, Qt::Uninitialized);
    char *out = text.data();
    quint32 state = 1;
    for (qint64 i = 0; i < size; ++i) {
        const qint64 column = i % 66;
        if (column == 64) {
            out[i] = '\r';
        } else if (column == 65) {
            out[i] = '\n';
        } else {
            state = state * 1103515245u + 12345u;
            out[i] = digits[(state >> 16) & 15];
        }
    }
    return text;
}

// The far end of a send, on a thread of its own: takes what comes as fast as it can and
// compares it with what is expected as it goes, keeping none of it.
class FastPeer
{
public:
#ifdef _WIN32
    // A connection on a listening socket (TCP), or the device's end of a pair of ports.
    FastPeer(BenchSocket listener, RawPort *device, QByteArrayView expected)
        : m_expected(expected)
        , m_thread([this, listener, device] { run(listener, device); })
    {
    }
#else
    // A connection on a listening socket (TCP), or a descriptor to read (the pty's master).
    FastPeer(int fd, bool listening, QByteArrayView expected)
        : m_expected(expected)
        , m_thread([this, fd, listening] { run(fd, listening); })
    {
    }
#endif
    ~FastPeer() { stop(); }

    bool hasAll() const { return m_received.load() >= m_expected.size(); }
    // Waits for the end of the stream (or, for a device, a pause) and says whether exactly
    // the expected bytes came.
    bool stop()
    {
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_same && m_received.load() == m_expected.size();
    }
    qint64 received() const { return m_received.load(); }

private:
#ifdef _WIN32
    void run(BenchSocket listener, RawPort *device)
    {
        BenchSocket from = -1;
        if (!device) {
            from = BenchSockets::accept(listener);
            if (from < 0)
                return;
        }
        std::vector<char> buffer(size_t(1) << 20);
        for (;;) {
            qint64 n = 0;
            if (device) {
                // A device never ends its stream: once asked to stop, a pause is its end.
                n = device->readSome(buffer.data(), qint64(buffer.size()), QDeadlineTimer(200));
                if (n == 0 && m_stopping)
                    break;
                if (n == 0)
                    continue;
            } else {
                WSAPOLLFD pfd {SOCKET(from), POLLRDNORM, 0};
                if (::WSAPoll(&pfd, 1, 200) <= 0)
                    continue;
                n = BenchSockets::receive(from, buffer.data(), qint64(buffer.size()));
                if (n <= 0)
                    break;
            }
            const qint64 at = m_received.load();
            const qint64 common = std::max<qint64>(0, std::min<qint64>(n, m_expected.size() - at));
            if (common < n || std::memcmp(buffer.data(), m_expected.data() + at, size_t(common)))
                m_same = false;
            m_received += n;
        }
        BenchSockets::close(from);
    }
#else
    void run(int fd, bool listening)
    {
        int from = fd;
        if (listening) {
            from = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (from < 0)
                return;
        }
        std::vector<char> buffer(size_t(1) << 20);
        for (;;) {
            pollfd pfd {from, POLLIN, 0};
            // A device never ends its stream: once asked to stop, a pause is its end.
            const int ready = ::poll(&pfd, 1, 200);
            if (ready == 0 && m_stopping && !listening)
                break;
            if (ready <= 0)
                continue;
            const ssize_t n = ::read(from, buffer.data(), buffer.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                break;
            const qint64 at = m_received.load();
            const qint64 common = std::max<qint64>(0, std::min<qint64>(n, m_expected.size() - at));
            if (common < n || std::memcmp(buffer.data(), m_expected.data() + at, size_t(common)))
                m_same = false;
            m_received += n;
        }
        if (listening)
            ::close(from);
    }
#endif

    QByteArrayView m_expected;
    std::atomic<qint64> m_received {0};
    std::atomic<bool> m_same {true};
    std::atomic<bool> m_stopping {false};
    std::thread m_thread;
};

// The most memory the process holds while it runs, sampled every millisecond on a thread of
// its own, so that a window that stands still is measured too.
class PeakMemory
{
public:
    PeakMemory()
        : m_thread([this] {
            while (!m_stopping) {
                m_peak = std::max(m_peak.load(), residentBytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        })
    {
    }
    qint64 stop()
    {
        m_stopping = true;
        m_thread.join();
        return std::max(m_peak.load(), residentBytes());
    }

private:
    std::atomic<qint64> m_peak {0};
    std::atomic<bool> m_stopping {false};
    std::thread m_thread;
};

struct SendCase
{
    const char *name;
    bool serial;
    bool hex;
};

// One click of the area's send button with the text in the area, and the send to its end.
bool measureSend(TForm1 &form, const SendCase &sendCase, const QByteArray &text,
    const QByteArray &expected, const QString &size)
{
    GbkMemo *area = sendCase.serial ? form.Memo2 : form.Memo4;
    QAbstractButton *button = sendCase.serial ? form.Button2 : form.Button3;
    (sendCase.serial ? form.CK_send : form.ck_netsend)->setChecked(sendCase.hex);

    // The far end first: a listening socket on loopback, or the pty behind "COM1" (on Windows
    // COM2, the other end of COM1).
#ifdef _WIN32
    std::unique_ptr<RawPort> com2;
    BenchSocket listening = -1;
#else
    std::unique_ptr<PtyPort> pty;
    int listening = -1;
#endif
    if (sendCase.serial) {
#ifdef _WIN32
        com2 = std::make_unique<RawPort>(QStringLiteral("COM2"));
        if (!com2->isOpen()) {
            std::printf("%s: no COM2 (error %lu)\n", sendCase.name, com2->openError());
            return false;
        }
        form.ComboBox1->setCurrentText(QStringLiteral("COM1"));
#else
        pty = std::make_unique<PtyPort>();
        form.ComboBox1->setCurrentIndex(0);
#endif
        form.Button1->click();
        if (form.Button1->text() != QStringLiteral("关闭串口")) {
            std::printf("%s: the port did not open\n", sendCase.name);
            return false;
        }
    } else {
#ifdef _WIN32
        quint16 port = 0;
        listening = BenchSockets::listenOnLoopback(&port);
        form.ComboBox2->setCurrentIndex(0);
        form.Edit1->setText(QStringLiteral("127.0.0.1"));
        form.Edit2->setText(QString::number(port));
#else
        listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listening, 1);
        ::getsockname(listening, reinterpret_cast<sockaddr *>(&address), &length);
        form.ComboBox2->setCurrentIndex(0);
        form.Edit1->setText(QStringLiteral("127.0.0.1"));
        form.Edit2->setText(QString::number(ntohs(address.sin_port)));
#endif
    }
#ifdef _WIN32
    FastPeer peer(listening, com2.get(), expected);
#else
    FastPeer peer(sendCase.serial ? pty->master() : listening, !sendCase.serial, expected);
#endif
    if (!sendCase.serial) {
        form.Button4->click();
        if (!runUntil(
                kConnectLimitMs, [&] { return form.Button4->text() == QStringLiteral("断开"); })) {
            std::printf("%s: no connection\n", sendCase.name);
            BenchSockets::close(listening);
            return false;
        }
    }

    area->setText(text);
    runUntil(60000, [&] { return !area->layoutPending(); });
    wait(300);

    const qint64 before = residentBytes();
    PeakMemory peak;
    TimerLateness lateness;
    lateness.start();
    QElapsedTimer clock;
    clock.start();
    button->click();
    const double clickMs = double(clock.nsecsElapsed()) / 1e6;
    const bool arrived = runUntil(120000, [&] { return peer.hasAll(); });
    const double deliveredMs = double(clock.nsecsElapsed()) / 1e6;
    lateness.stop();
    const qint64 extra = peak.stop() - before;

    // The link ends, so that the peer sees the end of what was sent.
    if (sendCase.serial)
        form.Button1->click();
    else
        form.Button4->click();
    const bool complete = peer.stop() && arrived;
    if (listening >= 0)
        BenchSockets::close(listening);
    if (!complete)
        std::printf("%s: %lld of %lld bytes arrived%s\n", sendCase.name, qlonglong(peer.received()),
            qlonglong(expected.size()), arrived ? ", differing" : "");

    const QString name = QStringLiteral("_%1_%2").arg(size, QLatin1String(sendCase.name));
    printFigure(QStringLiteral("send_click") + name, clickMs, QStringLiteral("ms"));
    printFigure(QStringLiteral("send_timer_late_p99") + name, lateness.percentileMs(99),
        QStringLiteral("ms"));
    printFigure(QStringLiteral("send_extra_memory") + name, double(extra) / double(1 << 20),
        QStringLiteral("MiB"));
    if (complete)
        printFigure(QStringLiteral("send_delivered") + name, deliveredMs, QStringLiteral("ms"));
    area->clear();
    wait(300);
    return complete;
}

void measureSends(TForm1 &form, qint64 mib)
{
    const QString size = QStringLiteral("%1MiB").arg(mib);
    const QByteArray text = hexDigitLines(mib << 20);
    const QByteArray bytes = HexTextToData(text);
    const SendCase cases[]
        = {{"tcp_hex", false, true}, {"tcp_text", false, false}, {"serial_hex", true, true}};
    bool complete = true;
    for (const SendCase &sendCase : cases)
        complete = measureSend(form, sendCase, text, sendCase.hex ? bytes : text, size) && complete;
    printFigure(QStringLiteral("send_complete"), complete ? 1 : 0);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    g_run.start();
    const qint64 mibSet = qEnvironmentVariableIntValue("SENDAREA_MIB");
    const qint64 mib = mibSet > 0 ? mibSet : 8;
    const qint64 limitS = qEnvironmentVariableIntValue("SENDAREA_LIMIT_S");
    g_limitMs = (limitS > 0 ? limitS : 300) * 1000;
    const QString size = QStringLiteral("%1MiB").arg(mib);
    std::printf(
        "send area: %lld MiB of one-line hex text, run capped at %lld s\n", mib, g_limitMs / 1000);

    MessageBoxCatcher boxes;
    TForm1 form([] { return QStringLiteral("127.0.0.1"); });
    form.show();
    form.activateWindow();
    QApplication::processEvents();
    QWidget *area = form.Memo4;

    const QByteArray text = hexLine(mib * 1024 * 1024);
    const AreaRun run = editSendArea(area, text, size);
    sendOnce(form, run.text, size);
    // SENDAREA_COMPARE=0 leaves out the stock editor, which takes seconds a key at this size.
    if (qEnvironmentVariable("SENDAREA_COMPARE") != QLatin1String("0"))
        compareWithPlainTextEdit(area, run, text, size);
    form.Memo4->clear();
    // SEND_MIB=0 leaves out the large sends.
    const qint64 sendMib
        = qEnvironmentVariableIsSet("SEND_MIB") ? qEnvironmentVariableIntValue("SEND_MIB") : 256;
    if (sendMib > 0)
        measureSends(form, sendMib);
    printFigure(QStringLiteral("sendarea_run"), g_run.elapsed() / 1000.0, QStringLiteral("s"));
    for (const SeenMessageBox &box : boxes.boxes)
        std::printf("message box: %s\n", qPrintable(box.text));
    return 0;
}
