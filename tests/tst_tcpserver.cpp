/*
 * Exercises the window's TCP server mode by setting its fields, clicking its buttons and
 * connecting client sockets over loopback. Each test gets a fresh window already switched to
 * server mode, usually starts listening on a system-chosen port, then compares the button caption,
 * lamp colour, status text, message boxes and connection count with exact expected values. Clients
 * and server share one thread, so a client's action shows up in the window only after the event
 * loop has run, which is why most checks wait with a timeout. The last two tests make the process
 * run out of descriptors and of memory while a client is arriving, and check that accepting works
 * again afterwards.
 */
#include "app/shape.h"
#include "app/statusbar.h"
#include "failingnew.h"
#include "net/serversocket.h"
#include "net/socketcalls.h"
#include "present/gbkmemo.h"
#include "tcppeer.h"
#include "tcpwindow.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// Comparisons use the whole text, so a change of wording in the window must be repeated here. The
// two captions also tell the button's state: Stop while a client is connected, Start while
// listening with none.
const QString kStart = QStringLiteral("启动");
const QString kStop = QStringLiteral("停止");
const QString kStarted = QStringLiteral("服务已启动，等待连接...");
const QString kStopped = QStringLiteral("服务器已停止。");
const QString kLeft = QStringLiteral("服务器断开与客户端连接。");
const QString kError = QStringLiteral("客户端的连接发生错误！");

QString clientText(const QString &address)
{
    return QStringLiteral("已经监听到客户端 ") + address;
}

} // namespace

// Qt Test runs all the slots on one object, so whatever a test leaves in a member is still there
// for the next one unless init(), cleanup() or a helper resets it.
class TcpServerTest : public QObject, private TcpWindowFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void switchToServerDoesNotListen();
    void startRestartAndStopWithAClient();
    void portZero();
    void portInUse();
    // Qt Test calls the slot with the _data suffix first, then runs the slot of the same name once
    // for each row it added.
    void badPortStopsTheServer_data();
    void badPortStopsTheServer();
    void sendWithNoClient();
    void twoClients();
    void clientSendsAndCloses();
    void clientResets();
    void failedSendRunsEventsInsideTheSend();
    void fullSendBufferDropsNothing();
    void modeSwitchWithAClient_data();
    void modeSwitchWithAClient();
    void closingTheWindowStopsTheServer();
    void failedAcceptIsReportedAndAcceptingResumes();
    void noMemoryToTakeAClient();

private:
    // Must be called with no client connected, since the button would then stop the server
    // instead. The default port 0 lets the system pick a free one, so tests cannot collide on a
    // fixed number.
    bool startServer(const QString &portText = QStringLiteral("0"));
    // A client from the given local address; waits until the server has listed it.
    QTcpSocket *connectClient(const QString &from = QStringLiteral("127.0.0.1"));
    void recordEvents()
    {
        recordEventsOf(
            m_form->ServerSocket1->OnClientError, m_form->ServerSocket1->OnClientDisconnect);
    }

    // From now on, counts the window's client connect events in m_connects.
    void countConnects()
    {
        m_connects = 0;
        // The handler is copied before it is replaced, so the wrapper can count and then still run
        // the window's own reaction. Without that call the caption and lamp would not follow the
        // client.
        const auto onConnect = m_form->ServerSocket1->OnClientConnect;
        m_form->ServerSocket1->OnClientConnect
            = [this, onConnect](QObject *sender, TCustomWinSocket *socket) {
                  ++m_connects;
                  onConnect(sender, socket);
              };
    }

    // Parent of the QTcpSocket clients made by connectClient(); destroying it deletes them all, so
    // tests never delete a client themselves.
    std::unique_ptr<QObject> m_clients;
    int m_connects = 0;
};

void TcpServerTest::init()
{
    openWindow();
    m_clients = std::make_unique<QObject>();
    // Index 1 is server mode; the mode switch tests use 0 for TCP client and 2 for UDP.
    m_form->ComboBox2->setCurrentIndex(1);
}

void TcpServerTest::cleanup()
{
    // The clients go while the window still exists, and none is carried over into the next test.
    m_clients.reset();
    closeWindow();
}

bool TcpServerTest::startServer(const QString &portText)
{
    m_form->Edit2->setText(portText);
    m_form->Button4->click();
    // Both are needed: the socket must be listening and the window must have said so.
    return m_form->ServerSocket1->isActive() && m_form->StatusBar1->panelText(0) == kStarted;
}

QTcpSocket *TcpServerTest::connectClient(const QString &from)
{
    // Owned by m_clients from the start, so the early returns below leak nothing. They give null,
    // which the calling test turns into a failure with QVERIFY.
    auto *client = new QTcpSocket(m_clients.get());
    // Port 0 leaves the source port to the system; only the address matters, as the window shows
    // it in its status text.
    if (!client->bind(QHostAddress(from), 0))
        return nullptr;
    // Read before connecting, so that the wait below is for exactly one more: with one client
    // already listed, it waits for two.
    const int before = m_form->ServerSocket1->ActiveConnections();
    client->connectToHost(QHostAddress::LocalHost, m_form->ServerSocket1->listeningPort());
    // This can succeed before the server has accepted anything, because the system completes the
    // handshake for a listening socket by itself. The wait after it runs the event loop, so that
    // the server can take the client.
    if (!client->waitForConnected(10000))
        return nullptr;
    if (!QTest::qWaitFor(
            [&] { return m_form->ServerSocket1->ActiveConnections() == before + 1; }, 10000))
        return nullptr;
    return client;
}

void TcpServerTest::switchToServerDoesNotListen()
{
    QCOMPARE(m_form->Button4->text(), kStart);
    QVERIFY(!m_form->ServerSocket1->isActive());
    QCOMPARE(m_form->StatusBar1->panelText(0), QString());
}

void TcpServerTest::startRestartAndStopWithAClient()
{
    QVERIFY(startServer());
    QCOMPARE(m_form->Button4->text(), kStart);
    QCOMPARE(m_form->Shape2->brushColor(), silver());

    // Listening with nobody connected, the button restarts the server.
    m_form->StatusBar1->setPanelText(0, QString());
    // The panel was cleared just before, so the text startServer() looks for can only come from
    // this second start.
    QVERIFY(startServer());

    recordEvents();
    QTcpSocket *client = connectClient();
    QVERIFY(client);
    QCOMPARE(m_form->Button4->text(), kStop);
    QCOMPARE(m_form->Shape2->brushColor(), green());
    QCOMPARE(m_form->StatusBar1->panelText(0), clientText(QStringLiteral("127.0.0.1")));

    m_form->Button4->click();
    QCOMPARE(m_form->Button4->text(), kStart);
    QCOMPARE(m_form->Shape2->brushColor(), silver());
    QCOMPARE(m_form->StatusBar1->panelText(0), kStopped);
    QVERIFY(!m_form->ServerSocket1->isActive());
    QCOMPARE(m_form->ServerSocket1->ActiveConnections(), 0);
    // The client learns of the close through the event loop. Running it here also gives a late
    // disconnect event the chance to appear before m_events is checked.
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, 10000);
    // Stopping is not a client leaving.
    QCOMPARE(m_events, QStringList());
    QCOMPARE(m_form->StatusBar1->panelText(0), kStopped);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TcpServerTest::portZero()
{
    QVERIFY(startServer(QStringLiteral("0")));
    QVERIFY(m_form->ServerSocket1->listeningPort() != 0);
    QVERIFY(connectClient());
}

void TcpServerTest::portInUse()
{
    QTcpServer other;
    // Holds the port on all IPv4 addresses for the length of the test, so the window's own bind to
    // it has to fail.
    QVERIFY(other.listen(QHostAddress::AnyIPv4, 0));
    m_form->Edit2->setText(QString::number(other.serverPort()));
    m_form->Button4->click();
    QCOMPARE(m_boxes->boxes.size(), 1);
#ifdef _WIN32
    QCOMPARE(m_boxes->boxes[0].text,
        QStringLiteral("Windows socket error: %1 (10048), on API 'bind'")
            .arg(SocketCalls::errorText(10048)));
#else
    QCOMPARE(m_boxes->boxes[0].text,
        QStringLiteral("Windows socket error: Address already in use (98), on API 'bind'"));
#endif
    QCOMPARE(m_form->Button4->text(), kStart);
    QCOMPARE(m_form->StatusBar1->panelText(0), QString());
    QVERIFY(!m_form->ServerSocket1->isActive());
}

void TcpServerTest::badPortStopsTheServer_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("report");
    QTest::newRow("letters") << "abc"
                             << "'abc' is not a valid integer value.";
    // Unlike the letters, 70000 is a valid integer but lies above 65535, the highest port, so it
    // gets a different report.
    QTest::newRow("beyond the port range") << "70000"
                                           << "'70000' is not a valid port number.";
}

void TcpServerTest::badPortStopsTheServer()
{
    QFETCH(QString, text);
    QFETCH(QString, report);
    QVERIFY(startServer());
    // Taken while the server still listens; the probe at the end needs it after the server has
    // stopped.
    const quint16 port = m_form->ServerSocket1->listeningPort();
    m_form->Edit2->setText(text);
    // With no client connected this click is a restart. The old listener is gone even though the
    // new port is refused, and the panel keeps the text from the first start.
    m_form->Button4->click();
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes[0].text, report);
    QVERIFY(!m_form->ServerSocket1->isActive());
    QCOMPARE(m_form->Button4->text(), kStart);
    QCOMPARE(m_form->StatusBar1->panelText(0), kStarted);
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    // A refused connection proves that the port was really released, not just that isActive() says
    // so.
    QVERIFY(!probe.waitForConnected(10000));
}

void TcpServerTest::sendWithNoClient()
{
    // Clicked once before the server starts and once while it listens without clients; both must
    // give the same message.
    m_form->Button3->click();
    QVERIFY(startServer());
    m_form->Button3->click();
    QCOMPARE(m_boxes->boxes.size(), 2);
    for (const SeenMessageBox &box : m_boxes->boxes)
        QCOMPARE(box.text, QStringLiteral("List index out of bounds (0)"));
    QCOMPARE(m_form->StatusBar1->panelText(0), kStarted);
}

void TcpServerTest::twoClients()
{
    QVERIFY(startServer());
    QTcpSocket *first = connectClient(QStringLiteral("127.0.0.1"));
    QVERIFY(first);
    // A second loopback address, so that the status text shows which of the two clients came last.
    QTcpSocket *second = connectClient(QStringLiteral("127.0.0.2"));
    QVERIFY(second);
    QCOMPARE(m_form->StatusBar1->panelText(0), clientText(QStringLiteral("127.0.0.2")));

    // Only the oldest client receives.
    m_form->Memo4->setPlainText(QStringLiteral("to the first"));
    m_form->Button3->click();
    QCOMPARE(readFromPeer(first, 12), QByteArray("to the first"));

    // Data from both shows.
    first->write("A");
    // Waiting for A before B is written fixes the order, as nothing orders data between two
    // separate connections.
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo3->text(), QByteArray("A"), 10000);
    second->write("B");
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo3->text(), QByteArray("AB"), 10000);

    // The first leaves while the second stays: still serving.
    first->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(m_form->ServerSocket1->ActiveConnections(), 1, 10000);
    QCOMPARE(m_form->StatusBar1->panelText(0), kLeft);
    QCOMPARE(m_form->Button4->text(), kStop);
    QCOMPARE(m_form->Shape2->brushColor(), green());

    // The next send reaches the second, which had received nothing before.
    m_form->Memo4->setPlainText(QStringLiteral("to the second"));
    m_form->Button3->click();
    // Had the first message also gone to this client, those bytes would arrive ahead of these and
    // the comparison would fail.
    QCOMPARE(readFromPeer(second, 13), QByteArray("to the second"));

    second->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(m_form->ServerSocket1->ActiveConnections(), 0, 10000);
    QCOMPARE(m_form->StatusBar1->panelText(0), kLeft);
    QCOMPARE(m_form->Button4->text(), kStart);
    QCOMPARE(m_form->Shape2->brushColor(), silver());
    // Losing the last client changes the caption back to Start but does not end listening.
    QVERIFY(m_form->ServerSocket1->isActive());
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TcpServerTest::clientSendsAndCloses()
{
    QVERIFY(startServer());
    QTcpSocket *client = connectClient();
    QVERIFY(client);
    recordEvents();
    client->write("goodbye");
    client->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(m_form->ServerSocket1->ActiveConnections(), 0, 10000);
    // The bytes sent just before the close must be listed ahead of the disconnect, so closing at
    // once loses no data.
    const QStringList expected {
        QStringLiteral("memo: goodbye"), QStringLiteral("disconnect: ") + kLeft};
    QCOMPARE(m_events, expected);
    QCOMPARE(m_form->Button4->text(), kStart);
    QCOMPARE(m_form->Shape2->brushColor(), silver());
}

void TcpServerTest::clientResets()
{
    if (runningUnderWine())
        QSKIP("Under Wine 8 a peer's close with a zero linger time reads as an orderly close");
    QVERIFY(startServer());
    QTcpSocket *first = connectClient();
    QVERIFY(first);
    QTcpSocket *second = connectClient();
    QVERIFY(second);
    recordEvents();
    resetConnection(first);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->ServerSocket1->ActiveConnections(), 1, 10000);
    // A reset is reported as an error first and then as a disconnect, with an empty memo entry
    // between them because no data was sent.
    const QStringList expected {QStringLiteral("error: ") + kError, QStringLiteral("memo: "),
        QStringLiteral("disconnect: ") + kLeft};
    QCOMPARE(m_events, expected);
    QCOMPARE(m_form->Button4->text(), kStop);

    m_form->Memo4->setPlainText(QStringLiteral("live"));
    m_form->Button3->click();
    // The reset client was the oldest, so a send now has to reach the one that remains.
    QCOMPARE(readFromPeer(second, 4), QByteArray("live"));
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TcpServerTest::failedSendRunsEventsInsideTheSend()
{
    QVERIFY(startServer());
    QTcpSocket *client = connectClient();
    QVERIFY(client);
    recordEvents();
    QVERIFY(sendAfterUnseenReset(client, m_form->ServerSocket1->ConnectionAt(0)->descriptor()));
    const QStringList expected {QStringLiteral("error: ") + kError + QStringLiteral(" (inside)"),
        QStringLiteral("memo: "),
        QStringLiteral("disconnect: ") + kLeft + QStringLiteral(" (inside)")};
    QCOMPARE(m_events, expected);
    // Compared without waiting: the connection must already be off the list when the failed send
    // has returned.
    QCOMPARE(m_form->ServerSocket1->ActiveConnections(), 0);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TcpServerTest::fullSendBufferDropsNothing()
{
    QVERIFY(startServer());
    QTcpSocket *client = connectClient();
    QVERIFY(client);
    sendPastFullBuffers(m_form->ServerSocket1->ConnectionAt(0), client);
}

void TcpServerTest::modeSwitchWithAClient_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("caption");
    QTest::newRow("TCP Client") << 0 << QStringLiteral("连接");
    QTest::newRow("UDP") << 2 << kStop;
}

void TcpServerTest::modeSwitchWithAClient()
{
    QFETCH(int, mode);
    QFETCH(QString, caption);
    QVERIFY(startServer());
    QTcpSocket *client = connectClient();
    QVERIFY(client);
    recordEvents();
    m_form->ComboBox2->setCurrentIndex(mode);
    QCOMPARE(m_form->Button4->text(), caption);
    QVERIFY(!m_form->ServerSocket1->isActive());
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, 10000);
    // Lamp and status text keep what the client's connection set, since switching modes stops the
    // server without reporting a client as gone.
    QCOMPARE(m_form->Shape2->brushColor(), green());
    QCOMPARE(m_form->StatusBar1->panelText(0), clientText(QStringLiteral("127.0.0.1")));
    QCOMPARE(m_events, QStringList());
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TcpServerTest::closingTheWindowStopsTheServer()
{
    QVERIFY(startServer());
    QTcpSocket *client = connectClient();
    QVERIFY(client);
    recordEvents();
    m_form->show();
    // close() returns true only if the window accepted the close; the form object still exists
    // afterwards and can be queried.
    QVERIFY(m_form->close());
    QVERIFY(!m_form->ServerSocket1->isActive());
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, 10000);
    QCOMPARE(m_events, QStringList());
}

void TcpServerTest::failedAcceptIsReportedAndAcceptingResumes()
{
#ifdef _WIN32
    QSKIP("Windows has no limit on a process's sockets that a test could lower");
#else
    QVERIFY(startServer());
    countConnects();
    // The clients' own sockets are made first; then the process is left with no descriptor
    // to spare, so that the server cannot accept them.
    int clients[2];
    // Non-blocking, so the connect calls further down return at once instead of holding up the
    // thread the server runs in.
    for (int &fd : clients)
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    std::vector<int> fillers;
    rlimit saved {};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = 256;
    // open() returns the lowest free number, so once it gives 256 or more, every number below 256
    // is in use.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        if (fd >= 256) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    // The limit is one above the highest number allowed. With 0 to 255 taken, a limit of 256 makes
    // every new descriptor fail with error 24, too many open files.
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &lowered) == 0);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_form->ServerSocket1->listeningPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Needs no new descriptor, and the system queues both connections on the listening socket
    // although the server cannot accept them yet.
    for (int fd : clients)
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    QTRY_VERIFY_WITH_TIMEOUT(!m_boxes->boxes.isEmpty(), 10000);
    QCOMPARE(m_boxes->boxes[0].text, QStringLiteral("Asynchronous socket error 24."));
    QCOMPARE(m_connects, 0);

    // Descriptors come free: accepting works again.
    // Half of them: the window itself may take some (fonts for the texts it shows).
    for (qsizetype i = fillers.size() / 2; i > 0; --i) {
        ::close(fillers.back());
        // Keeps the list to descriptors that are still open, so the final loop does not close one
        // twice.
        fillers.pop_back();
    }
    // Both clients were still queued, so they are taken without connecting again.
    QTRY_COMPARE_WITH_TIMEOUT(m_connects, 2, 10000);
    // The number of boxes is left open, as accepting may fail more than once before descriptors
    // come free; only their text is fixed.
    for (const SeenMessageBox &box : m_boxes->boxes)
        QCOMPARE(box.text, QStringLiteral("Asynchronous socket error 24."));
    QCOMPARE(m_form->Button4->text(), kStop);

    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : fillers)
        ::close(fd);
    for (int fd : clients)
        ::close(fd);
#endif
}

void TcpServerTest::noMemoryToTakeAClient()
{
    QVERIFY(startServer());
    countConnects();
    // A server that kept the client would leave the read below waiting: not for ever.
    const auto connectRaw = [&] { return connectRawClient(m_form->ServerSocket1->listeningPort()); };

    // A client taken as usual first, so that Qt's own first-time allocations for the
    // listening socket's events are behind us.
    QVERIFY(connectClient());
    QCOMPARE(m_connects, 1);
    // Nothing else is left for the window thread to do when the failure is armed; its next
    // allocation is then the server's taking the client.
    QTest::qWait(50);
    QCoreApplication::sendPostedEvents();
    // Stays negative if the connection is never made, which the check after the block catches.
    qintptr first = -1;
    {
        const TestHooks::AllocationScope scope;
        TestHooks::failAllocationAfter(0);
        // A raw socket, because creating a QTcpSocket would itself allocate and use up the armed
        // failure before the server got to it.
        first = connectRaw();
        // Runs events until the failure has been used, giving up after 1000 rounds of about 10 ms
        // at most.
        for (int i = 0; i < 1000 && TestHooks::allocationArmed(); ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Disarms the failure even if nothing triggered it, so that the checks below can allocate.
        TestHooks::failAllocationAfter(-1);
    }
    // Reported as any shortage of memory is, once; the client is let go, nothing is listed.
    QVERIFY(first >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_boxes->boxes.size(), 1, 10000);
    QCOMPARE(m_boxes->boxes[0].text, QStringLiteral("Out of memory."));
    QCOMPARE(m_connects, 1);
    // The one still listed is the client connected at the start of the test.
    QCOMPARE(m_form->ServerSocket1->ActiveConnections(), 1);
    // Zero bytes means that the server closed its end, so the client was not left hanging.
    QCOMPARE(receiveRawByte(first), 0);
    closeRaw(first);

    // Memory is back: the next client is taken, after the rest, without another box.
    const qintptr second = connectRaw();
    QTRY_COMPARE_WITH_TIMEOUT(m_connects, 2, 10000);
    // Still the one box from the failure, so taking this client reported nothing.
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_form->Button4->text(), kStop);
    closeRaw(second);
}

QTEST_MAIN(TcpServerTest)
#include "tst_tcpserver.moc"
