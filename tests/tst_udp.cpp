// The UDP peer against a real peer socket on 127.0.0.1.

#include "app/form1.h"
#include "app/shape.h"
#include "app/statusbar.h"
#include "net/socketcalls.h"
#include "net/udpserver.h"
#include "present/gbkmemo.h"
#include "present/receiveview.h"
#include "testsupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QTest>
#include <QUdpSocket>
#include <thread>
#ifdef _WIN32
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// This process's own UDP sockets as "address:port", read from the system's tables: the only
// way to see that nothing is bound, and on which address.
QStringList ownUdpSockets()
{
#ifdef _WIN32
    QStringList sockets;
    ULONG size = 0;
    ::GetExtendedUdpTable(nullptr, &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
    // The first call gets no buffer and only reports the size needed. Sockets can be opened
    // between the two calls, so 4096 spare bytes leave room for about 340 more rows of 12 bytes.
    QByteArray buffer(qsizetype(size) + 4096, '\0');
    size = ULONG(buffer.size());
    // An empty list after a failed read cannot pass for "nothing bound": toolSocketIs first looks
    // for the peer's own socket in it.
    if (::GetExtendedUdpTable(buffer.data(), &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0)
        != NO_ERROR)
        return sockets;
    const auto *table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID *>(buffer.constData());
    for (DWORD r = 0; r < table->dwNumEntries; ++r) {
        const MIB_UDPROW_OWNER_PID &row = table->table[r];
        if (row.dwOwningPid != ::GetCurrentProcessId())
            continue;
        // The table holds address and port in network byte order, the port in the low 16 bits of
        // its field, while QHostAddress takes a number in host order.
        sockets << QStringLiteral("%1:%2")
                       .arg(QHostAddress(quint32(ntohl(row.dwLocalAddr))).toString())
                       .arg(ntohs(quint16(row.dwLocalPort)));
    }
    sockets.sort();
    return sockets;
#else
    // The kernel's UDP table also lists other processes' sockets. Ours are picked out by inode
    // number, gathered here from the links of this process's open descriptors.
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // QDir::System is needed for the socket links: their targets are not files on disk, so QDir
    // treats them as broken links and would leave them out.
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const QByteArray path = fds.filePath(fd).toLocal8Bit();
        // readlink adds no terminating zero and returns -1 for a descriptor that has gone since
        // the listing, such as the one that read the directory. Such an entry becomes an empty
        // link and is passed over.
        const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
        const QByteArray link(target, n > 0 ? n : 0);
        // "socket:[" is 8 characters and the closing bracket one more: "socket:[12345]" has 14, so
        // mid(8, 5) gives "12345".
        if (link.startsWith("socket:["))
            inodes.insert(link.mid(8, link.size() - 9));
    }
    QStringList sockets;
    QFile table(QStringLiteral("/proc/self/net/udp"));
    if (!table.open(QIODevice::ReadOnly))
        return sockets;
    table.readLine(); // the heading
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        // Field 9, counted from 0, is the inode and field 1 the local address with its port. A
        // shorter line has no inode to match.
        if (fields.size() < 10 || !inodes.contains(fields[9]))
            continue;
        const QList<QByteArray> local = fields[1].split(':');
        const quint32 address = ntohl(local[0].toUInt(nullptr, 16));
        sockets << QStringLiteral("%1:%2")
                       .arg(QHostAddress(address).toString())
                       .arg(local[1].toUInt(nullptr, 16));
    }
    sockets.sort();
    return sockets;
#endif
}

// What a view shows for bytes in hex form. toHex puts blanks only between the bytes, so one is
// added after the last: 41 00 42 gives "41 00 42 ". No bytes give no text, not a lone blank.
QByteArray hexText(const QByteArray &bytes)
{
    return bytes.toHex(' ').toUpper() + (bytes.isEmpty() ? "" : " ");
}

// Bytes 0 to FFh over and over, zero bytes included.
QByteArray byteRamp(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i);
    return bytes;
}

} // namespace

// Drives the real window through its controls and checks what reaches a second socket, what the
// window shows and which sockets the process holds. Each test and data row starts from a new
// window with nothing bound; tests that need the tool's port call bindTool first.
class UdpTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before and cleanup after every test function, and for each of its data
    // rows.
    void init();
    void cleanup();

    void bindsAtFirstSendOnly();
    // Qt Test finds a test's table by the suffix _data, so the two must be renamed together.
    void sendsTheAreaAsOneDatagram_data();
    void sendsTheAreaAsOneDatagram();
    void showsEachDatagramWhole_data();
    void showsEachDatagramWhole();
    void datagramLeavesCaretAtStart();
    void emptyDatagramChangesNothing();
    void showsDatagramsInOrderWhileWindowIsBusy();
    void oneDatagramAtATime();
    void keepsShowingAfterModeSwitch();
    void button4DoesNothing();
    void badPortSendsNothing_data();
    void badPortSendsNothing();
    void failedSend_data();
    void failedSend();
    void textAreaTooLongForADatagram();
    void failedSocketLeavesUnbound();
    void localhostInAnyCase_data();
    void localhostInAnyCase();
    void windowEndStopsListener();
    void failedWaitEndsTheListener();

private:
    // These helpers stay out of the slots section, where Qt Test would run them as tests.
    void sendFromTool(const QByteArray &bytes);
    void bindTool();
    void toolSocketIs(const QString &expected);

    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<QUdpSocket> m_peer;
    std::unique_ptr<MessageBoxCatcher> m_boxes;
    // 0 until bindTool has learnt the port from a datagram's source.
    quint16 m_toolPort = 0;
};

void UdpTest::init()
{
    // The catcher comes first, so that it is there for any message box the window raises.
    m_boxes = std::make_unique<MessageBoxCatcher>();
    m_peer = std::make_unique<QUdpSocket>();
    // Port 0 lets the system pick a free one, so test runs side by side do not collide. The peer
    // must be bound before Edit2 is filled, since its port goes in there.
    QVERIFY(m_peer->bind(QHostAddress::LocalHost, 0));
    m_form = makeForm();
    // Index 2 is the mode in which Button3 sends datagrams.
    m_form->ComboBox2->setCurrentIndex(2);
    m_form->Edit1->setText(QStringLiteral("127.0.0.1"));
    m_form->Edit2->setText(QString::number(m_peer->localPort()));
    m_toolPort = 0;
}

void UdpTest::cleanup()
{
    // The window goes first, while the peer and the box catcher still exist. A test may have
    // destroyed it already; resetting an empty pointer does nothing.
    m_form.reset();
    m_peer.reset();
    m_boxes.reset();
}

// Sends the bytes through the send area as hex text, so that any byte can be sent.
void UdpTest::sendFromTool(const QByteArray &bytes)
{
    // The box stays checked afterwards, so a test that then wants to send plain text must uncheck
    // it. click() runs the button's handler before it returns, which lets callers look for message
    // boxes straight away.
    m_form->ck_netsend->setChecked(true);
    m_form->Memo4->setPlainText(QString::fromLatin1(bytes.toHex()));
    m_form->Button3->click();
}

// A first send to the peer; the tool's port is where that datagram came from.
void UdpTest::bindTool()
{
    // Edit1 and Edit2 must point at the peer, and the peer's queue must be empty: the first
    // datagram waiting there is taken to be this one.
    sendFromTool("hello");
    QTRY_VERIFY_WITH_TIMEOUT(m_peer->hasPendingDatagrams(), 10000);
    const QNetworkDatagram first = m_peer->receiveDatagram();
    QCOMPARE(first.data(), QByteArray("hello"));
    QCOMPARE(first.senderAddress(), QHostAddress(QHostAddress::LocalHost));
    m_toolPort = quint16(first.senderPort());
    // The port the peer saw and the port the server reports must be the same.
    QCOMPARE(m_form->IdUDPServer1->localPort(), m_toolPort);
}

// The tool has exactly one socket of its own besides the peer, bound as given.
void UdpTest::toolSocketIs(const QString &expected)
{
    QStringList sockets = ownUdpSockets();
    // The peer lives in this process too, so its socket is in the list and is taken out first.
    // Whatever is left must match exactly, so a second socket of the tool's would show up.
    QVERIFY(sockets.removeOne(QStringLiteral("127.0.0.1:%1").arg(m_peer->localPort())));
    QCOMPARE(sockets, expected.isEmpty() ? QStringList() : QStringList {expected});
}

void UdpTest::bindsAtFirstSendOnly()
{
    // Nothing is bound at start, so nothing can reach the tool.
    QVERIFY(!m_form->IdUDPServer1->isActive());
    toolSocketIs({});

    bindTool();
    toolSocketIs(QStringLiteral("0.0.0.0:%1").arg(m_toolPort));
    QVERIFY(!m_peer->hasPendingDatagrams());

    // An answer to the datagram's source reaches the window.
    m_peer->writeDatagram("answer", QHostAddress::LocalHost, m_toolPort);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo3->text(), QByteArray("answer"), 10000);

    // Later sends, to anywhere, leave from the same port.
    QUdpSocket other;
    QVERIFY(other.bind(QHostAddress::LocalHost, 0));
    for (quint16 port : {m_peer->localPort(), other.localPort()}) {
        m_form->Edit2->setText(QString::number(port));
        sendFromTool("again");
    }
    for (QUdpSocket *socket : {m_peer.get(), &other}) {
        QTRY_VERIFY_WITH_TIMEOUT(socket->hasPendingDatagrams(), 10000);
        const QNetworkDatagram later = socket->receiveDatagram();
        QCOMPARE(later.data(), QByteArray("again"));
        QCOMPARE(later.senderPort(), int(m_toolPort));
    }
    // toolSocketIs allows for no socket but the peer's and the tool's, so this one must be closed
    // before the check.
    other.close();
    toolSocketIs(QStringLiteral("0.0.0.0:%1").arg(m_toolPort));
}

void UdpTest::sendsTheAreaAsOneDatagram_data()
{
    QTest::addColumn<QString>("area");
    QTest::addColumn<bool>("hexSend");
    QTest::addColumn<QByteArray>("datagram");

    // An empty area is still sent, as a datagram of no bytes.
    QTest::newRow("empty area") << QString() << false << QByteArray();
    QTest::newRow("two lines") << QStringLiteral("ab\ncd") << false << QByteArray("ab\r\ncd");
    // The length is given because the constructor would otherwise stop at the zero byte.
    QTest::newRow("hex with a zero byte")
        << QStringLiteral("41 00 42") << true << QByteArray("A\0B", 3);
    // 65507 is the most UDP over IPv4 can carry: 65535 less 20 bytes of IP header and 8 of UDP
    // header.
    QTest::newRow("largest datagram")
        << QString::fromLatin1(byteRamp(65507).toHex()) << true << byteRamp(65507);
}

void UdpTest::sendsTheAreaAsOneDatagram()
{
    QFETCH(QString, area);
    QFETCH(bool, hexSend);
    QFETCH(QByteArray, datagram);

    m_form->ck_netsend->setChecked(hexSend);
    m_form->Memo4->setPlainText(area);
    m_form->Button3->click();
    // For the empty area this wait is the real check: data() would be empty as well if no datagram
    // had come.
    QTRY_VERIFY_WITH_TIMEOUT(m_peer->hasPendingDatagrams(), 10000);
    QCOMPARE(m_peer->receiveDatagram(70000).data(), datagram);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void UdpTest::showsEachDatagramWhole_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("hexShow");
    QTest::addColumn<QByteArray>("shown");

    const QByteArray ab("A\0B", 3);
    QTest::newRow("41 00 42 as hex") << ab << true << QByteArray("41 00 42 ");
    // As text, the zero byte is left out.
    QTest::newRow("41 00 42 as text") << ab << false << QByteArray("AB");
    for (int size : {8192, 9000, 65507}) {
        const QByteArray bytes = byteRamp(size);
        QTest::addRow("%d bytes as hex", size) << bytes << true << hexText(bytes);
        // Letters have no zero byte to be left out, so the text shown equals the bytes sent. For
        // 8192, 8192 / 26 + 1 = 316 copies make 8216 letters, cut back to 8192.
        const QByteArray letters
            = QByteArray("abcdefghijklmnopqrstuvwxyz").repeated(size / 26 + 1).left(size);
        QTest::addRow("%d bytes as text", size) << letters << false << letters;
    }
}

void UdpTest::showsEachDatagramWhole()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, hexShow);
    QFETCH(QByteArray, shown);

    bindTool();
    m_form->chk_TcpHex->setChecked(hexShow);
    QCOMPARE(m_peer->writeDatagram(datagram, QHostAddress::LocalHost, m_toolPort), datagram.size());
    // A datagram after it shows as usual.
    m_peer->writeDatagram("Z", QHostAddress::LocalHost, m_toolPort);
    const QByteArray after = hexShow ? QByteArray("5A ") : QByteArray("Z");
    // Waiting on the length spares comparing the whole text at each try. 65507 bytes as hex take 3
    // * 65507 = 196521 characters, and "5A " brings that to 196524.
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo3->textLength(), shown.size() + after.size(), 10000);
    QCOMPARE(m_form->Memo3->text(), shown + after);
}

void UdpTest::datagramLeavesCaretAtStart()
{
    bindTool();
    GbkMemo *memo = m_form->Memo3;
    // Enough lines to scroll, then a selection at the far end: without them the checks for 0 below
    // would hold even if the datagram moved nothing.
    memo->setText(QByteArray("line\r\n").repeated(200));
    SelectAndScrollToEnd(m_form->networkView());
    QVERIFY(memo->hasSelectedText());

    m_peer->writeDatagram("udp", QHostAddress::LocalHost, m_toolPort);
    QTRY_VERIFY_WITH_TIMEOUT(memo->text().endsWith("udp"), 10000);
    QVERIFY(!memo->hasSelectedText());
    QCOMPARE(memo->selectionStart(), 0);
    QCOMPARE(memo->caretPosition(), 0);
    QCOMPARE(memo->firstVisibleLine(), 0);
}

void UdpTest::emptyDatagramChangesNothing()
{
    bindTool();
    int delivered = 0;
    // An empty datagram leaves nothing in the memo to wait for, so the window's handler is wrapped
    // in one that counts deliveries and then calls it.
    auto shown = m_form->IdUDPServer1->OnUDPRead;
    m_form->IdUDPServer1->OnUDPRead = [&](QObject *sender, const QByteArray &data) {
        ++delivered;
        shown(sender, data);
    };
    for (bool hexShow : {false, true}) {
        m_form->chk_TcpHex->setChecked(hexShow);
        m_form->Memo3->setText("before");
        // The selection is set away from the start because a datagram with bytes in it clears the
        // selection and puts the caret at 0. An empty one must leave both as they are.
        m_form->Memo3->setSelection(2, 4);
        const int deliveredBefore = delivered;
        // 0 is the number of bytes sent; a failed write would return -1.
        QCOMPARE(m_peer->writeDatagram(QByteArray(), QHostAddress::LocalHost, m_toolPort), 0);
        QTRY_COMPARE_WITH_TIMEOUT(delivered, deliveredBefore + 1, 10000);
        QCOMPARE(m_form->Memo3->text(), QByteArray("before"));
        QCOMPARE(m_form->Memo3->selectionStart(), 2);
        QCOMPARE(m_form->Memo3->caretPosition(), 4);
    }
}

// More than the system's socket buffer holds arrives while the window does nothing but wait:
// the listener must read on regardless, and hand everything over in order.
void UdpTest::showsDatagramsInOrderWhileWindowIsBusy()
{
    bindTool();
    constexpr int kCount = 8000;
    constexpr int kBurst = 200;
    const quint16 toolPort = m_toolPort;
    // Each datagram is 1000 bytes, a six-digit number and 994 dots: 42 gives "000042....". A lost
    // one shows in the length, 8000000 in all, and a swapped one in the text.
    auto datagram
        = [](int i) { return QByteArray::number(i).rightJustified(6, '0') + QByteArray(994, '.'); };
    // The socket is made inside the thread because a QUdpSocket must be used in the thread it
    // belongs to.
    std::thread sender([&] {
        QUdpSocket socket;
        for (int i = 0; i < kCount; ++i) {
            socket.writeDatagram(datagram(i), QHostAddress::LocalHost, toolPort);
            // UDP drops what finds the buffer full, so after each 200 datagrams the sender pauses
            // to let the listener catch up.
            if (i % kBurst == kBurst - 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    sender.join(); // the window's thread is held here, handling no event

    QByteArray expected;
    for (int i = 0; i < kCount; ++i)
        expected += datagram(i);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo3->textLength(), expected.size(), 20000);
    QVERIFY(m_form->Memo3->text() == expected);
}

// A handler that runs an event loop of its own, as a message box does, sees no further
// datagram before it has returned.
void UdpTest::oneDatagramAtATime()
{
    bindTool();
    int depth = 0;
    int deepest = 0;
    QByteArray order;
    auto shown = m_form->IdUDPServer1->OnUDPRead;
    m_form->IdUDPServer1->OnUDPRead = [&](QObject *sender, const QByteArray &data) {
        // deepest would become 2 if a second call began before the first had returned.
        deepest = std::max(deepest, ++depth);
        if (data == "1") {
            m_peer->writeDatagram("2", QHostAddress::LocalHost, m_toolPort);
            QElapsedTimer held;
            held.start();
            // Runs the event loop long enough for "2" to arrive while the handling of "1" is still
            // under way.
            while (held.elapsed() < 200)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        // Added only after the loop above, so a nested delivery of "2" would give "21" instead of
        // "12".
        order += data;
        shown(sender, data);
        --depth;
    };
    m_peer->writeDatagram("1", QHostAddress::LocalHost, m_toolPort);
    QTRY_COMPARE_WITH_TIMEOUT(order, QByteArray("12"), 10000);
    QCOMPARE(deepest, 1);
    QCOMPARE(m_form->Memo3->text(), QByteArray("12"));
}

void UdpTest::keepsShowingAfterModeSwitch()
{
    bindTool();
    QByteArray expected;
    // The mode decides what the buttons do, not whether datagrams are shown: the bound socket
    // keeps its port and the memo grows to "mode0mode1mode2".
    for (int mode : {0, 1, 2}) {
        m_form->ComboBox2->setCurrentIndex(mode);
        const QByteArray text = "mode" + QByteArray::number(mode);
        m_peer->writeDatagram(text, QHostAddress::LocalHost, m_toolPort);
        expected += text;
        QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo3->text(), expected, 10000);
    }
    QCOMPARE(m_form->IdUDPServer1->localPort(), m_toolPort);
}

void UdpTest::button4DoesNothing()
{
    // Unbound comes first, since within one test nothing gives up a binding once it is made.
    for (bool bound : {false, true}) {
        if (bound)
            bindTool();
        const QString caption = m_form->Button4->text();
        const QColor colour = m_form->Shape2->brushColor();
        const QString status = m_form->StatusBar1->panelText(0);
        m_form->Button4->click();
        QCOMPARE(m_form->Button4->text(), caption);
        QCOMPARE(m_form->Shape2->brushColor(), colour);
        QCOMPARE(m_form->StatusBar1->panelText(0), status);
        QCOMPARE(m_form->IdUDPServer1->isActive(), bound);
        QVERIFY(m_boxes->boxes.isEmpty());
    }
}

void UdpTest::badPortSendsNothing_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("report");

    QTest::newRow("letters") << "abc"
                             << "'abc' is not a valid integer value.";
    QTest::newRow("empty") << ""
                           << "'' is not a valid integer value.";
    // The blank is not trimmed, and it appears in the report as typed.
    QTest::newRow("trailing blank") << "8234 "
                                    << "'8234 ' is not a valid integer value.";
    // A whole number outside the range of ports gets a report of its own; 65536 is one past the
    // largest.
    QTest::newRow("65536") << "65536"
                           << "'65536' is not a valid port number.";
    QTest::newRow("-1") << "-1"
                        << "'-1' is not a valid port number.";
}

void UdpTest::badPortSendsNothing()
{
    QFETCH(QString, port);
    QFETCH(QString, report);

    m_form->Edit2->setText(port);
    sendFromTool("x");
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes[0].text, report);
    // The port is checked before any socket is opened, so a bad one leaves nothing bound.
    QVERIFY(!m_form->IdUDPServer1->isActive());
    toolSocketIs({});
}

void UdpTest::failedSend_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("report");
    // Whether the socket is bound after the failure: not if the host could not be found, but it is
    // if the send itself was refused.
    QTest::addColumn<bool>("bound");

    // Names ending in .invalid are reserved and do not resolve.
    QTest::newRow("unknown host") << "no-such-host.invalid" << QByteArray("x")
                                  << "Socket Error # 11001\r\nHost not found." << false;
#ifdef _WIN32
    QTest::newRow("broadcast") << "255.255.255.255" << QByteArray("x")
                               << "Socket Error # 10013\r\n" + SocketCalls::errorText(10013)
                               << true;
#else
    // Linux refuses a broadcast with EACCES, 13, on a socket that has not had broadcasting
    // enabled. Windows has 10013 for the same case.
    QTest::newRow("broadcast") << "255.255.255.255" << QByteArray("x")
                               << "Socket Error # 13\r\nPermission denied." << true;
#endif
    // One byte more than the largest datagram.
    QTest::newRow("too long") << "127.0.0.1" << QByteArray(65508, 'x') << "Package Size Too Big."
                              << true;
    // Only as much of the area is converted as one datagram could carry, and then one byte.
    QTest::newRow("megabytes too long")
        << "127.0.0.1" << QByteArray(8 << 20, 'x') << "Package Size Too Big." << true;
}

void UdpTest::failedSend()
{
    QFETCH(QString, host);
    QFETCH(QByteArray, datagram);
    QFETCH(QString, report);
    QFETCH(bool, bound);

    m_form->Edit1->setText(host);
    sendFromTool(datagram);
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes[0].text, report);
    QCOMPARE(m_form->IdUDPServer1->isActive(), bound);
    const quint16 boundPort = m_form->IdUDPServer1->localPort();
    toolSocketIs(bound ? QStringLiteral("0.0.0.0:%1").arg(boundPort) : QString());

    // The binding, if any, is kept for the next send; without one the next send binds.
    m_form->Edit1->setText(QStringLiteral("127.0.0.1"));
    bindTool();
    if (bound)
        QCOMPARE(m_toolPort, boundPort);
    // bindTool has taken "hello" as the first datagram, and nothing follows it: no part of the
    // failed send reached the peer.
    QCOMPARE(m_peer->hasPendingDatagrams(), false);
}

void UdpTest::textAreaTooLongForADatagram()
{
    bindTool();
    // bindTool left the hex box checked. Unchecked, the area goes out as text, so this covers the
    // other conversion: 8388608 characters, one byte each.
    m_form->ck_netsend->setChecked(false);
    m_form->Memo4->setPlainText(QString(8 << 20, u'x'));
    m_form->Button3->click();
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes[0].text, QStringLiteral("Package Size Too Big."));
    QCOMPARE(m_peer->hasPendingDatagrams(), false);
}

void UdpTest::failedSocketLeavesUnbound()
{
#ifdef _WIN32
    QSKIP("Windows has no limit on a process's sockets that a test could lower");
#else
    // Leave no free descriptor, so that the socket cannot be opened.
    rlimit limits {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limits), 0);
    // dup returns the lowest free descriptor, and the limit is one more than the highest number
    // allowed. With 0 to 11 open it returns 12, and a limit of 12 then leaves no number to hand
    // out, while those already open go on working.
    const int lowestFree = ::dup(0);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    rlimit tight = limits;
    tight.rlim_cur = rlim_t(lowestFree);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sendFromTool("x");
    // Restored before the checks: a failed one returns at once and would leave later tests under
    // the limit, and toolSocketIs itself has to open files.
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limits), 0);

    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes[0].text, QStringLiteral("Cannot allocate socket."));
    QVERIFY(!m_form->IdUDPServer1->isActive());
    toolSocketIs({});

    // The next send tries again.
    bindTool();
    toolSocketIs(QStringLiteral("0.0.0.0:%1").arg(m_toolPort));
#endif
}

void UdpTest::localhostInAnyCase_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("lower case") << "localhost";
    QTest::newRow("upper case") << "LOCALHOST";
    QTest::newRow("mixed case") << "LocalHost";
}

void UdpTest::localhostInAnyCase()
{
    QFETCH(QString, host);
    m_form->Edit1->setText(host);
    sendFromTool("to localhost");
    QTRY_VERIFY_WITH_TIMEOUT(m_peer->hasPendingDatagrams(), 10000);
    const QNetworkDatagram datagram = m_peer->receiveDatagram();
    QCOMPARE(datagram.data(), QByteArray("to localhost"));
    QCOMPARE(datagram.senderAddress(), QHostAddress(QHostAddress::LocalHost));
}

// Closing the window in the middle of a flood: the listener stops, the port is given back and
// nothing is delivered into the destroyed window.
void UdpTest::windowEndStopsListener()
{
    bindTool();
    for (int i = 0; i < 2000; ++i)
        m_peer->writeDatagram(QByteArray(100, 'f'), QHostAddress::LocalHost, m_toolPort);
    // One round of events, so that the window can be closed with deliveries under way and others
    // perhaps still queued.
    QCoreApplication::processEvents();
    m_form.reset();
    // Checked without waiting: the socket must be closed by the time the window's destructor
    // returns.
    toolSocketIs({});
    for (int i = 0; i < 2000; ++i)
        m_peer->writeDatagram(QByteArray(100, 'g'), QHostAddress::LocalHost, m_toolPort);
    // Anything still queued for the destroyed window would be delivered here, so getting through
    // this call is the check.
    QCoreApplication::processEvents();
}

void UdpTest::failedWaitEndsTheListener()
{
#ifdef _WIN32
    QSKIP("Windows has no limit on a process's sockets that a test could lower");
#else
    bindTool();
    // With the process allowed fewer descriptors than the listener watches, its wait fails
    // for good (EINVAL). It reads no more then, rather than spin a core.
    rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit one = saved;
    one.rlim_cur = 1;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &one), 0);
    // A datagram sends the listener back to its wait, under the limit.
    m_peer->writeDatagram(QByteArray("x"), QHostAddress::LocalHost, m_toolPort);
    // Counts the CPU time of all threads of the process, so a spinning listener shows although
    // this thread sleeps.
    const auto cpuSeconds = [] {
        timespec ts {};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    };
    // Gives the listener time to read the datagram and go back to its wait before measuring
    // starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const double cpuUsed = cpuSeconds() - cpuBefore;
    const qint64 elapsed = wall.elapsed();
    // The limit is lifted before the check that may end the test, and before toolSocketIs needs
    // descriptors of its own.
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // The bound is half a core: over 400 ms a spinning thread would use about 0.4 s, and less than
    // 0.2 s is allowed. Measuring the elapsed time keeps this fair when the sleep overruns.
    QVERIFY2(cpuUsed < 0.5 * double(elapsed) / 1000.0,
        qPrintable(QStringLiteral("%1 s of CPU in %2 ms").arg(cpuUsed).arg(elapsed)));
    // The link still closes as always.
    m_form.reset();
    toolSocketIs({});
#endif
}

// Creates the QApplication that the window needs and runs the slots. The moc output is included
// below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(UdpTest)
#include "tst_udp.moc"
