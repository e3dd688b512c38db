// Running out of memory while received data is shown, over each link: one report, nothing
// taken is lost, and after a clear the view goes on exactly where it stopped.

#include "serialpty.h"
#include "testsupport.h"

#include "net/udpserver.h"
#include "present/gbkmemo.h"
#include "present/textstore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

namespace {

// Numbered entries of ten printable bytes: any piece of it says where it came from.
QByteArray counter(int entries)
{
    QByteArray bytes;
    for (int i = 0; i < entries; ++i)
        bytes += QByteArray::number(i).rightJustified(9, '0') + ' ';
    return bytes;
}

// The view holds this much before the link sends, so that the next store block is needed
// within a few kilobytes of received data.
constexpr qsizetype kPrefill = BlockBytes::kBlockSize - 4000;
constexpr int kFirstBytes = 2000;
constexpr int kAllBytes = 20000;

// Store blocks fail while it lives.
class FailingBlocks
{
public:
    FailingBlocks() { BlockBytes::setAllocationFailing(true); }
    ~FailingBlocks() { off(); }
    void off() { BlockBytes::setAllocationFailing(false); }
};

} // namespace

class TestOutOfMemory : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void resumesWhereItStopped_data();
    void resumesWhereItStopped();

private:
    // Opens the link of the row; the returned function sends bytes from the peer.
    std::function<bool(const QByteArray &)> openLink(const QString &link);

    std::unique_ptr<MessageBoxCatcher> m_boxes;
    std::unique_ptr<SerialPty> m_pty;
    std::unique_ptr<PortListOverride> m_ports;
    std::unique_ptr<QTcpServer> m_tcpPeerServer;
    QTcpSocket *m_tcpPeer = nullptr;
    std::unique_ptr<QUdpSocket> m_udpPeer;
    std::unique_ptr<TForm1> m_form;
};

void TestOutOfMemory::init()
{
    m_boxes = std::make_unique<MessageBoxCatcher>();
    m_pty = std::make_unique<SerialPty>();
    QVERIFY(m_pty->isValid());
    m_ports = std::make_unique<PortListOverride>(QStringList {m_pty->slavePath()});
    m_form = makeForm();
}

void TestOutOfMemory::cleanup()
{
    BlockBytes::setAllocationFailing(false);
    m_form.reset();
    m_udpPeer.reset();
    m_tcpPeerServer.reset();
    m_ports.reset();
    m_pty.reset();
    m_boxes.reset();
}

std::function<bool(const QByteArray &)> TestOutOfMemory::openLink(const QString &link)
{
    if (link == QLatin1String("serial")) {
        m_form->Button1->click();
        if (!m_form->Button1->text().startsWith(QStringLiteral("关闭")))
            return {};
        return [this](const QByteArray &bytes) { return m_pty->write(bytes); };
    }
    if (link == QLatin1String("tcp")) {
        m_tcpPeerServer = std::make_unique<QTcpServer>();
        if (!m_tcpPeerServer->listen(QHostAddress::LocalHost, 0))
            return {};
        m_form->ComboBox2->setCurrentIndex(0);
        m_form->Edit1->setText(QStringLiteral("127.0.0.1"));
        m_form->Edit2->setText(QString::number(m_tcpPeerServer->serverPort()));
        m_form->Button4->click();
        if (!QTest::qWaitFor([&] { return m_tcpPeerServer->hasPendingConnections(); }, 10000))
            return {};
        m_tcpPeer = m_tcpPeerServer->nextPendingConnection();
        return [this](const QByteArray &bytes) {
            return m_tcpPeer->write(bytes) == bytes.size() && m_tcpPeer->flush();
        };
    }
    m_udpPeer = std::make_unique<QUdpSocket>();
    if (!m_udpPeer->bind(QHostAddress::LocalHost, 0))
        return {};
    m_form->ComboBox2->setCurrentIndex(2);
    m_form->Edit1->setText(QStringLiteral("127.0.0.1"));
    m_form->Edit2->setText(QString::number(m_udpPeer->localPort()));
    m_form->Memo4->setPlainText(QStringLiteral("x"));
    m_form->Button3->click();
    const quint16 tool = m_form->IdUDPServer1->localPort();
    if (tool == 0)
        return {};
    // Datagrams of a hundred bytes; the socket's buffer holds all of them.
    return [this, tool](const QByteArray &bytes) {
        for (qsizetype at = 0; at < bytes.size(); at += 100)
            if (m_udpPeer->writeDatagram(bytes.mid(at, 100), QHostAddress::LocalHost, tool) <= 0)
                return false;
        return true;
    };
}

void TestOutOfMemory::resumesWhereItStopped_data()
{
    QTest::addColumn<QString>("link");
    QTest::newRow("serial") << QStringLiteral("serial");
    QTest::newRow("tcp") << QStringLiteral("tcp");
    QTest::newRow("udp") << QStringLiteral("udp");
}

void TestOutOfMemory::resumesWhereItStopped()
{
    QFETCH(QString, link);
    const bool serial = link == QLatin1String("serial");
    GbkMemo *memo = serial ? m_form->Memo1 : m_form->Memo3;
    QPushButton *clear = serial ? m_form->Button5 : m_form->Button6;
    const auto send = openLink(link);
    QVERIFY(send);

    const QByteArray sent = counter(kAllBytes / 10);
    memo->setText(QByteArray(kPrefill, 'p'));
    QVERIFY(send(sent.first(kFirstBytes)));
    QTRY_COMPARE_WITH_TIMEOUT(memo->textLength(), kPrefill + kFirstBytes, 10000);

    FailingBlocks failing;
    QVERIFY(send(sent.mid(kFirstBytes)));
    QTRY_COMPARE_WITH_TIMEOUT(m_boxes->boxes.size(), 1, 10000);
    QCOMPARE(m_boxes->boxes[0].text, QStringLiteral("Out of memory."));
    QCOMPARE(m_boxes->boxes[0].icon, QMessageBox::Critical);
    // Whole appends only: the view shows the start of what was sent, up to a chunk's end.
    const QByteArray before = memo->text().mid(kPrefill);
    QVERIFY(before.size() >= kFirstBytes);
    QVERIFY(before.size() < sent.size());
    QCOMPARE(before, sent.first(before.size()));

    // A clear while memory is still short tries again, fails again, and says nothing more.
    clear->click();
    QCOMPARE(memo->textLength(), 0);

    failing.off();
    clear->click();
    QTRY_COMPARE_WITH_TIMEOUT(memo->textLength(), sent.size() - before.size(), 10000);
    QCOMPARE(memo->text(), sent.mid(before.size()));
    QCOMPARE(m_boxes->boxes.size(), 1);
}

QTEST_MAIN(TestOutOfMemory)
#include "tst_outofmemory.moc"
