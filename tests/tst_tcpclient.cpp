/*
 * Drives the TCP client side of the main window against a real server on the loopback address and
 * checks what the user sees: button caption, lamp colour, status text, receive area and message
 * boxes. init() opens the window and starts a listening server, and connectClient() clicks through
 * a connection and returns the server's end of it, through which a test then sends, closes or
 * resets. Where the order of events matters, the handlers are recorded as lines of text, marked
 * "(inside)" when they ran during the call under test. Both ends live in this thread, so anything
 * that crosses the network needs the event loop to run, while effects that belong to a click are
 * checked right after it without waiting.
 */
#include "app/shape.h"
#include "app/statusbar.h"
#include "net/clientsocket.h"
#include "net/socketcalls.h"
#include "present/gbk.h"
#include "present/gbkmemo.h"
#include "tcppeer.h"
#include "tcpwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// The captions of Button4: the first offers to connect while the client is idle, the second to
// disconnect while it is connected. Several tests wait for one of them as the sign that a change
// of state is complete.
const QString kConnect = QStringLiteral("连接");
const QString kDisconnect = QStringLiteral("断开");
const QString kError = QStringLiteral("与服务器端的连接发生错误！");

QString connectedText(const QString &peer)
{
    return QStringLiteral("已经连接到 ") + peer;
}

// With an empty peer, as after an attempt that never reached one, the two inner blanks stand side
// by side.
QString disconnectedText(const QString &peer)
{
    return QStringLiteral("已经断开与 ") + peer + QStringLiteral(" 的连接。");
}

} // namespace

// The fixture supplies the window, the catcher of message boxes and the list of recorded events
// that the tests use without declaring them here.
class TcpClientTest : public QObject, private TcpWindowFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startState();
    void connectAndDisconnect_data();
    void connectAndDisconnect();
    void peerSendsAndCloses();
    void nobodyListening();
    void lookupFails_data();
    void lookupFails();
    void connectRefusedAtOnce();
    void portField_data();
    void portField();
    void send_data();
    void send();
    void emptySendAreaSendsNothing();
    void sendWhileIdle();
    void receive_data();
    void receive();
    void readWithNothingWaiting();
    void resetByPeer();
    void failedSendRunsEventsInsideTheSend_data();
    void failedSendRunsEventsInsideTheSend();
    void fullSendBufferDropsNothing();
    void noReadEventInsideAReadEvent();
    void untakenBytesAreAnnouncedOnce();
    void modeSwitchWhileConnected_data();
    void modeSwitchWhileConnected();
    void closingTheWindowDisconnects();
    void queuedBytesLeaveAfterDisconnectWhileThePeerReads();

private:
    QTcpSocket *connectClient(const QString &host = QStringLiteral("127.0.0.1"));
    // Call it once the connection stands, or before a click that is meant to fail. Going by the
    // expected lists, an error adds one line, and a disconnect adds two: the receive area as it
    // was at that moment, then the status text.
    void recordEvents()
    {
        recordEventsOf(m_form->ClientSocket1->OnError, m_form->ClientSocket1->OnDisconnect);
    }

    std::unique_ptr<QTcpServer> m_peerServer;
};

void TcpClientTest::init()
{
    openWindow();
    m_peerServer = std::make_unique<QTcpServer>();
    // Port 0 lets the system pick a free port, so that tests do not fight over a fixed one;
    // connectClient() asks the server which it got.
    QVERIFY(m_peerServer->listen(QHostAddress::LocalHost, 0));
}

void TcpClientTest::cleanup()
{
    // The window closes while its peer is still there, so a connection left open by a test ends in
    // the ordinary way.
    closeWindow();
    m_peerServer.reset();
}

QTcpSocket *TcpClientTest::connectClient(const QString &host)
{
    m_form->Edit1->setText(host);
    m_form->Edit2->setText(QString::number(m_peerServer->serverPort()));
    m_form->Button4->click();
    // Each end learns of the connection on its own, in either order, so both are waited for.
    // Returns null when one of them takes longer than ten seconds, which is why the callers check
    // the result first.
    if (!QTest::qWaitFor([&] { return m_form->Button4->text() == kDisconnect; }, 10000))
        return nullptr;
    if (!QTest::qWaitFor([&] { return m_peerServer->hasPendingConnections(); }, 10000))
        return nullptr;
    QTcpSocket *peer = m_peerServer->nextPendingConnection();
    // The server owns the peer, so tests must not delete it; it goes when cleanup() drops the
    // server.
    peer->setParent(m_peerServer.get());
    return peer;
}

void TcpClientTest::startState()
{
    QCOMPARE(m_form->ComboBox2->currentText(), QStringLiteral("TCP Client"));
    QCOMPARE(m_form->Button4->text(), kConnect);
    QCOMPARE(m_form->Shape2->brushColor(), silver());
    QCOMPARE(m_form->StatusBar1->panelText(0), QString());
    QVERIFY(!m_form->ClientSocket1->isActive());
}

void TcpClientTest::connectAndDisconnect_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("dotted address") << QStringLiteral("127.0.0.1");
    QTest::newRow("dotted address with leading zeros") << QStringLiteral("127.000.000.001");
    QTest::newRow("host name shows as its address") << QStringLiteral("localhost");
}

void TcpClientTest::connectAndDisconnect()
{
    QFETCH(QString, host);
    QTcpSocket *peer = connectClient(host);
    QVERIFY(peer);
    QCOMPARE(m_form->StatusBar1->panelText(0), connectedText(QStringLiteral("127.0.0.1")));
    QCOMPARE(m_form->Shape2->brushColor(), green());
    QVERIFY(m_form->ClientSocket1->isActive());

    // The disconnect handler runs inside the click, while the peer is still known.
    m_form->Button4->click();
    // Checked without waiting, because the whole disconnect has to be finished when the click
    // returns.
    QCOMPARE(m_form->Button4->text(), kConnect);
    QCOMPARE(m_form->Shape2->brushColor(), silver());
    QCOMPARE(m_form->StatusBar1->panelText(0), disconnectedText(QStringLiteral("127.0.0.1")));
    QVERIFY(!m_form->ClientSocket1->isActive());
    // The peer notices only when its own end of the stream is read by the event loop, hence the
    // wait.
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 10000);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TcpClientTest::peerSendsAndCloses()
{
    QTcpSocket *peer = connectClient();
    QVERIFY(peer);
    recordEvents();
    peer->write("last words");
    // Data and close may reach the client together. The bytes must be in the receive area before
    // the disconnect is reported, and an orderly close must not be reported as an error.
    peer->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Button4->text(), kConnect, 10000);
    const QStringList expected {QStringLiteral("memo: last words"),
        QStringLiteral("disconnect: ") + disconnectedText(QStringLiteral("127.0.0.1"))};
    QCOMPARE(m_events, expected);
    QCOMPARE(m_form->Shape2->brushColor(), silver());
}

void TcpClientTest::nobodyListening()
{
    if (runningUnderWine())
        QSKIP("Wine 8 tells a socket's watcher (WSAAsyncSelect) nothing of a refused attempt");
    // Noted before the close, since a server that no longer listens reports port 0.
    const quint16 port = m_peerServer->serverPort();
    m_peerServer->close();
    m_form->Edit1->setText(QStringLiteral("127.0.0.1"));
    m_form->Edit2->setText(QString::number(port));
    // The second round shows that the component can be used again after a failure. The panel is
    // emptied first, or the text left from the first round would satisfy the wait at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        m_form->StatusBar1->setPanelText(0, QString());
        m_form->Button4->click();
        QTRY_COMPARE_WITH_TIMEOUT(m_form->StatusBar1->panelText(0), kError, 10000);
        QCOMPARE(m_form->Button4->text(), kConnect);
        QCOMPARE(m_form->Shape2->brushColor(), silver());
    }
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TcpClientTest::lookupFails_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("insideTheClick");
    // An empty host is refused during the click itself. A name has to be looked up first, so its
    // failure arrives later, from the event loop.
    QTest::newRow("empty host") << QString() << true;
    // The top-level name "invalid" is reserved and never resolves.
    QTest::newRow("name that does not resolve") << QStringLiteral("no-such-host.invalid") << false;
}

void TcpClientTest::lookupFails()
{
    QFETCH(QString, host);
    QFETCH(bool, insideTheClick);
    recordEvents();
    m_form->Edit1->setText(host);
    m_form->Edit2->setText(QString::number(m_peerServer->serverPort()));
    // Set only around the click, so that the recorder can tell handlers running within it from
    // those that run later.
    m_inCall = true;
    m_form->Button4->click();
    m_inCall = false;
    // Three lines are one error and one disconnect with its memo line. The limit is generous
    // because a failing name look-up can take long.
    QTRY_COMPARE_WITH_TIMEOUT(m_events.size(), 3, 30000);
    const QString inside = insideTheClick ? QStringLiteral(" (inside)") : QString();
    const QStringList expected {QStringLiteral("error: ") + kError + inside,
        QStringLiteral("memo: "),
        QStringLiteral("disconnect: ") + disconnectedText(QString()) + inside};
    QCOMPARE(m_events, expected);
    QCOMPARE(m_form->StatusBar1->panelText(0), QStringLiteral("已经断开与  的连接。"));
    QCOMPARE(m_form->Button4->text(), kConnect);
    QCOMPARE(m_form->Shape2->brushColor(), silver());
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TcpClientTest::connectRefusedAtOnce()
{
    // The system refuses a TCP connect to the broadcast address at once.
    m_form->Edit1->setText(QStringLiteral("255.255.255.255"));
    m_form->Button4->click();
    // Unlike a refusal that arrives later, a connect() that fails at once is reported in a message
    // box, with the name of the call and the system's number.
    QCOMPARE(m_boxes->boxes.size(), 1);
#ifdef _WIN32
    // The system's own text and number: Winsock's for an unreachable network.
    QCOMPARE(m_boxes->boxes[0].text,
        QStringLiteral("Windows socket error: %1 (10051), on API 'connect'")
            .arg(SocketCalls::errorText(10051)));
#else
    // The wording is the same on each platform; only the error text and number are the system's
    // own, here errno 101.
    QCOMPARE(m_boxes->boxes[0].text,
        QStringLiteral("Windows socket error: Network is unreachable (101), on API 'connect'"));
#endif
    // The disconnect handler has run as well, so the window is back in its idle state.
    QCOMPARE(m_form->StatusBar1->panelText(0), disconnectedText(QString()));
    QCOMPARE(m_form->Button4->text(), kConnect);
    QVERIFY(!m_form->ClientSocket1->Socket()->isConnecting());
}

void TcpClientTest::portField_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("report");
    // The port to listen on for a text that is accepted, or -1 for one that must be refused.
    QTest::addColumn<int>("port");
    QTest::newRow("letters") << "abc"
                             << "'abc' is not a valid integer value." << -1;
    QTest::newRow("trailing blank") << "8234 "
                                    << "'8234 ' is not a valid integer value." << -1;
    // 65536 reads as an integer but lies one above the highest port, so it gets the second kind of
    // report, like -1.
    QTest::newRow("beyond the port range") << "65536"
                                           << "'65536' is not a valid port number." << -1;
    QTest::newRow("negative") << "-1"
                              << "'-1' is not a valid port number." << -1;
    // A blank is accepted before the number but not after it, as the row "trailing blank" shows.
    QTest::newRow("leading blank") << " 8234" << QString() << 8234;
    // A dollar sign marks hexadecimal digits: 2000 is 2 * 4096 = 8192.
    QTest::newRow("hex") << "$2000" << QString() << 8192;
}

void TcpClientTest::portField()
{
    QFETCH(QString, text);
    QFETCH(QString, report);
    QFETCH(int, port);
    QTcpServer listener;
    // The accepted ports are fixed by the text in the field, so another program may be using them;
    // that is no failure of the client.
    if (port >= 0 && !listener.listen(QHostAddress::LocalHost, quint16(port)))
        QSKIP("the port is taken on this machine");
    m_form->Edit1->setText(QStringLiteral("127.0.0.1"));
    m_form->Edit2->setText(text);
    m_form->Button4->click();
    if (!report.isEmpty()) {
        QCOMPARE(m_boxes->boxes.size(), 1);
        QCOMPARE(m_boxes->boxes[0].text, report);
        QCOMPARE(m_boxes->boxes[0].icon, QMessageBox::Critical);
        // Nothing is attempted.
        QVERIFY(!m_form->ClientSocket1->Socket()->isConnecting());
        // The host has been handed to the component even though the port was turned down.
        QCOMPARE(m_form->ClientSocket1->host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(m_form->StatusBar1->panelText(0), QString());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Button4->text(), kDisconnect, 10000);
    // The connection may have been queued already while the wait above ran the event loop, and
    // waitForNewConnection() would then wait for another one.
    QVERIFY(listener.hasPendingConnections() || listener.waitForNewConnection(10000));
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TcpClientTest::send_data()
{
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QString>("area");
    QTest::addColumn<QByteArray>("wire");
    // The null string leaves the send area as the window came up, so this row also pins the text
    // it starts with.
    QTest::newRow("start text") << false << QString() << QByteArray("http://www.example.com\r\n");
    // The area holds a bare line feed between lines; on the wire it becomes a carriage return and
    // a line feed.
    QTest::newRow("two lines") << false << "first\nsecond" << QByteArray("first\r\nsecond");
    // GBK takes two bytes for each of these characters: D6 D0 and CE C4.
    QTest::newRow("GBK text") << false << QStringLiteral("中文") << QByteArray("\xD6\xD0\xCE\xC4");
    // The length is given because the data starts with a zero byte, where a plain C string would
    // end.
    QTest::newRow("hex with a zero byte") << true << "0041" << QByteArray("\x00\x41", 2);
}

void TcpClientTest::send()
{
    QFETCH(bool, hex);
    QFETCH(QString, area);
    QFETCH(QByteArray, wire);
    QTcpSocket *peer = connectClient();
    QVERIFY(peer);
    if (!area.isNull())
        m_form->Memo4->setPlainText(area);
    m_form->ck_netsend->setChecked(hex);
    const QString status = m_form->StatusBar1->panelText(0);
    m_form->Button3->click();
    QCOMPARE(readFromPeer(peer, wire.size()), wire);
    // No echo, nothing else changes.
    QCOMPARE(m_form->StatusBar1->panelText(0), status);
    QCOMPARE(m_form->Memo3->text(), QByteArray());
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TcpClientTest::emptySendAreaSendsNothing()
{
    QTcpSocket *peer = connectClient();
    QVERIFY(peer);
    // Silence is hard to prove by waiting. Instead a second send follows, and its "X" must be the
    // first byte that the peer gets.
    m_form->Memo4->setPlainText(QString());
    m_form->Button3->click();
    m_form->Memo4->setPlainText(QStringLiteral("X"));
    m_form->Button3->click();
    QCOMPARE(readFromPeer(peer, 1), QByteArray("X"));
}

void TcpClientTest::sendWhileIdle()
{
    m_form->Memo4->setPlainText(QStringLiteral("abc"));
    m_form->Button3->click();
    QCOMPARE(m_form->StatusBar1->panelText(0), QString());
    QCOMPARE(m_form->Button4->text(), kConnect);
    QVERIFY(m_boxes->boxes.isEmpty());
    // Sending without a connection reports zero bytes taken, and raises no error event or box.
    QCOMPARE(m_form->ClientSocket1->Socket()->SendBytes("abc"), 0);
}

void TcpClientTest::receive_data()
{
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("text") << false << QByteArray("AB\r\nC\xD6\xD0")
                          << QByteArray("AB\r\nC\xD6\xD0");
    // Each byte becomes two capital digits and a blank, the last one included. That way the bytes
    // of a later read can follow directly.
    QTest::newRow("hex") << true << QByteArray("\x00\x41\xFF\x0A", 4) << QByteArray("00 41 FF 0A ");
}

void TcpClientTest::receive()
{
    QFETCH(bool, hex);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, shown);
    QTcpSocket *peer = connectClient();
    QVERIFY(peer);
    m_form->chk_TcpHex->setChecked(hex);
    peer->write(bytes);
    // The stream may deliver the bytes in several pieces, so the test waits for the complete text.
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo3->text(), shown, 10000);
    QCOMPARE(m_form->Memo3->selectionEnd(), m_form->Memo3->textLength());
}

void TcpClientTest::readWithNothingWaiting()
{
    QTcpSocket *peer = connectClient();
    QVERIFY(peer);
    peer->write("abc");
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo3->text(), QByteArray("abc"), 10000);
    m_form->Memo3->setSelection(1, 1);
    // Calls the handler as if a read event had come, although "abc" is already taken. It must not
    // add text or mistake the empty read for the end of the stream.
    m_form->ClientSocket1Read(m_form->ClientSocket1, m_form->ClientSocket1->Socket());
    QCOMPARE(m_form->Memo3->text(), QByteArray("abc"));
    // The selection still starts at 1, but now runs to the end of the text, which is 3 for "abc".
    QCOMPARE(m_form->Memo3->selectionStart(), 1);
    QCOMPARE(m_form->Memo3->selectionEnd(), 3);
    // Reading keeps going afterwards, and the end of the stream is still noticed.
    peer->write("def");
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo3->text(), QByteArray("abcdef"), 10000);
    peer->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Button4->text(), kConnect, 10000);
}

void TcpClientTest::resetByPeer()
{
    if (runningUnderWine())
        QSKIP("Under Wine 8 a peer's close with a zero linger time reads as an orderly close");
    QTcpSocket *peer = connectClient();
    QVERIFY(peer);
    recordEvents();
    peer->write("before");
    // Waits for the bytes first, because a reset can discard what is still under way.
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo3->text(), QByteArray("before"), 10000);
    resetConnection(peer);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Button4->text(), kConnect, 10000);
    // A reset counts as an error, which comes before the disconnect; the orderly close in
    // peerSendsAndCloses() gives no error line.
    const QStringList expected {QStringLiteral("error: ") + kError, QStringLiteral("memo: before"),
        QStringLiteral("disconnect: ") + disconnectedText(QStringLiteral("127.0.0.1"))};
    QCOMPARE(m_events, expected);
    QCOMPARE(m_form->Shape2->brushColor(), silver());
    QVERIFY(!m_form->ClientSocket1->isActive());
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TcpClientTest::failedSendRunsEventsInsideTheSend_data()
{
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QString>("text");
    QTest::newRow("one character") << false << QStringLiteral("x");
    QTest::newRow("one hex byte") << true << QStringLiteral("41");
    // Most of it still to be converted, or still to be written, when the click returns.
    QTest::newRow("a megabyte of hex") << true << QString(1 << 20, u'7');
    QTest::newRow("a megabyte of text") << false << QString(1 << 20, u'x');
}

void TcpClientTest::failedSendRunsEventsInsideTheSend()
{
    QFETCH(bool, hex);
    QFETCH(QString, text);
    QTcpSocket *peer = connectClient();
    QVERIFY(peer);
    recordEvents();
    // The client must still believe in the connection when it sends, so that the send itself meets
    // the reset. The helper needs the descriptor for that, since it cannot let the event loop run
    // and announce the reset early.
    QVERIFY(sendAfterUnseenReset(peer, m_form->ClientSocket1->Socket()->descriptor(), text, hex));
    // Both handlers run before the click returns, and the peer's address is still known to the
    // disconnect handler.
    const QStringList expected {QStringLiteral("error: ") + kError + QStringLiteral(" (inside)"),
        QStringLiteral("memo: "),
        QStringLiteral("disconnect: ") + disconnectedText(QStringLiteral("127.0.0.1"))
            + QStringLiteral(" (inside)")};
    QCOMPARE(m_events, expected);
    QCOMPARE(m_form->Button4->text(), kConnect);
    // Nothing of the send is left over to fail later.
    QTest::qWait(100);
    // A rest of the megabyte written or converted after the disconnect would show up here as
    // further events.
    QCOMPARE(m_events, expected);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TcpClientTest::fullSendBufferDropsNothing()
{
    QTcpSocket *peer = connectClient();
    QVERIFY(peer);
    sendPastFullBuffers(m_form->ClientSocket1->Socket(), peer);
}

void TcpClientTest::noReadEventInsideAReadEvent()
{
    QTcpSocket *peer = connectClient();
    QVERIFY(peer);
    int depth = 0;
    int deepest = 0;
    int events = 0;
    QByteArray got;
    // Stands in for the window's own handler and counts how deep its calls are nested. It still
    // takes all bytes, so that read events go on.
    m_form->ClientSocket1->OnRead = [&](QObject *, TCustomWinSocket *socket) {
        ++depth;
        ++events;
        deepest = std::max(deepest, depth);
        got += socket->ReceiveAllBytes();
        // Only the first call sends more, otherwise each event would cause another one.
        if (events == 1) {
            // More arrives while the handler runs an event loop of its own, as a message box
            // does.
            peer->write("second");
            peer->flush();
            // The new bytes must have reached the client's socket before the events are processed,
            // or the loop would have nothing to nest and the test would pass for no reason.
            waitReadable(socket->descriptor(), 10000);
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
        }
        --depth;
    };
    peer->write("first");
    // Holding back the nested event must not lose it: "second" has to be announced once the first
    // handler has returned.
    QTRY_COMPARE_WITH_TIMEOUT(got, QByteArray("firstsecond"), 10000);
    QCOMPARE(deepest, 1);
}

void TcpClientTest::untakenBytesAreAnnouncedOnce()
{
    QTcpSocket *peer = connectClient();
    QVERIFY(peer);
    // The window's own handler is put back later in this test.
    const auto read = m_form->ClientSocket1->OnRead;
    int events = 0;
    // Takes nothing from the socket, which therefore stays readable. Without a brake the event
    // loop would announce the same bytes over and over.
    m_form->ClientSocket1->OnRead = [&](QObject *, TCustomWinSocket *) { ++events; };
    peer->write("a");
    QTRY_COMPARE_WITH_TIMEOUT(events, 1, 10000);
    peer->write("b");
    peer->flush();
    QVERIFY(waitReadable(m_form->ClientSocket1->Socket()->descriptor(), 10000));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // "b" has arrived, but "a" was never taken, so there is no second event.
    QCOMPARE(events, 1);

    // Taking the bytes brings the read events back.
    m_form->ClientSocket1->OnRead = read;
    // No event will come for the bytes already announced, so the handler is called by hand. It
    // takes both and so lets "c" be announced normally.
    m_form->ClientSocket1Read(m_form->ClientSocket1, m_form->ClientSocket1->Socket());
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo3->text(), QByteArray("ab"), 10000);
    peer->write("c");
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo3->text(), QByteArray("abc"), 10000);
}

void TcpClientTest::modeSwitchWhileConnected_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("caption");
    // The numbers are rows of ComboBox2. The server mode renames the button, while UDP leaves the
    // caption as it is for an idle client.
    QTest::newRow("TCP Server") << 1 << QStringLiteral("启动");
    QTest::newRow("UDP") << 2 << kConnect;
}

void TcpClientTest::modeSwitchWhileConnected()
{
    QFETCH(int, mode);
    QFETCH(QString, caption);
    QTcpSocket *peer = connectClient();
    QVERIFY(peer);
    m_form->ComboBox2->setCurrentIndex(mode);
    // The switch itself closes the connection, before setCurrentIndex() returns.
    QCOMPARE(m_form->StatusBar1->panelText(0), disconnectedText(QStringLiteral("127.0.0.1")));
    QCOMPARE(m_form->Shape2->brushColor(), silver());
    QCOMPARE(m_form->Button4->text(), caption);
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 10000);
    if (mode == 2) {
        // Nothing to connect in UDP mode.
        m_form->Button4->click();
        QCOMPARE(m_form->Button4->text(), kConnect);
        QVERIFY(!m_form->ClientSocket1->Socket()->isConnecting());
    }
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TcpClientTest::closingTheWindowDisconnects()
{
    QTcpSocket *peer = connectClient();
    QVERIFY(peer);
    m_form->show();
    // close() returns false if the window refuses to close. The form object outlives it, so its
    // state can still be read below.
    QVERIFY(m_form->close());
    QCOMPARE(m_form->StatusBar1->panelText(0), disconnectedText(QStringLiteral("127.0.0.1")));
    QCOMPARE(m_form->Button4->text(), kConnect);
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 10000);
}

namespace {

// What a descriptor of this process refers to ("socket:[inode]"), or nothing once it is closed.
QByteArray descriptorTarget(qintptr descriptor)
{
#ifdef _WIN32
    // Windows has no such names; a socket still open answers for its type.
    int type = 0;
    int length = sizeof type;
    // The call fails on a socket that is closed, which gives the empty result.
    return ::getsockopt(SOCKET(descriptor), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type),
               &length)
            == 0
        ? QByteArray("socket:") + QByteArray::number(qint64(descriptor))
        : QByteArray();
#else
    char target[64] = {};
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(descriptor);
    // readlink() adds no terminating zero, so the result is built from the returned length; a
    // closed descriptor gives -1 and thus an empty string. The inode in the name matters because
    // the system may reuse the number for something else.
    const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
    return QByteArray(target, n > 0 ? n : 0);
#endif
}

} // namespace

void TcpClientTest::queuedBytesLeaveAfterDisconnectWhileThePeerReads()
{
    // The tail sees a peer's progress in the bytes it has not acknowledged yet, which Windows
    // tells (SIO_TCP_INFO) and Wine 8 does not: there it sees progress only at its own writes,
    // which under load come further apart than this test's one second.
    if (runningUnderWine())
        QSKIP("Wine 8 does not tell a socket's unacknowledged bytes (SIO_TCP_INFO)");
    TestHooks::setQueuedTailStallMs(1000);
    // Restored by a guard, because a failed check leaves the function early and later tests would
    // run with the short limit.
    const auto restore = qScopeGuard([] { TestHooks::setQueuedTailStallMs(30000); });
    QTcpSocket *peer = connectClient();
    QVERIFY(peer);
    // The peer takes at most this much from the system until it is read.
    peer->setReadBufferSize(64 << 10);
    TCustomWinSocket *socket = m_form->ClientSocket1->Socket();
    // Noted while connected, since the component lets go of the descriptor when it disconnects.
    const QByteArray target = descriptorTarget(socket->descriptor());
    QVERIFY(target.startsWith("socket:"));
    const qintptr descriptor = socket->descriptor();
    // 24 << 20 is 25165824 bytes, more than the system takes at once. SendBytes() accepts them all
    // the same, and the check of bytesToWrite() confirms that a part is queued in the client.
    const QByteArray bytes(24 << 20, 'q');
    QCOMPARE(socket->SendBytes(bytes), int(bytes.size()));
    QVERIFY(socket->bytesToWrite() > 0);
    m_form->Button4->click();
    // The window is idle again at once, although the queue is still being sent behind it.
    QCOMPARE(m_form->Button4->text(), kConnect);

    // While the peer reads, what was queued goes on leaving, however long that takes.
    qint64 got = 0;
    QElapsedTimer reading;
    reading.start();
    // Three seconds are three times the stall limit, so the connection survives only if progress
    // restarts the clock. Some 60 rounds of about 64 KiB take roughly 4 MB, which leaves plenty
    // still queued at the end.
    while (reading.elapsed() < 3000) {
        QTest::qWait(50);
        got += peer->readAll().size();
    }
    QCOMPARE(descriptorTarget(descriptor), target);
    QVERIFY(got > 0);
    // A peer that takes nothing more is given up on: the descriptor closes, and the bytes
    // still queued go with it.
    QTRY_VERIFY_WITH_TIMEOUT(descriptorTarget(descriptor) != target, 10000);
    QVERIFY(got < bytes.size());
    QVERIFY(m_boxes->boxes.isEmpty());
}

QTEST_MAIN(TcpClientTest)
#include "tst_tcpclient.moc"
