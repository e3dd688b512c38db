// Running out of memory while received data is shown, over each link: one report, nothing
// taken is lost, and after a clear the view goes on exactly where it stopped. Memory runs out
// in the window, or already where the link's reader takes the data.

#include "serialpty.h"
#include "testsupport.h"

#include "io/memorybudget.h"
#include "net/udpserver.h"
#include "present/gbkmemo.h"
#include "present/textstore.h"

#include <QCheckBox>
#include <QAccessible>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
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
// When the link's reader is the one that finds no memory, the system holds the rest: a
// pseudo-terminal holds about 22 KB, so that the peer's write still completes.
constexpr int kAllBytes = 12000;

// Makes the memory budget read a tree under root in which the system has bytes available.
bool budgetLeaves(const QTemporaryDir &root, qint64 bytes)
{
    QFile meminfo(root.filePath(QStringLiteral("proc/meminfo")));
    if (!QDir(root.path()).mkpath(QStringLiteral("proc")) || !meminfo.open(QIODevice::WriteOnly)
        || meminfo.write("MemAvailable: " + QByteArray::number(bytes >> 10) + " kB\n") <= 0)
        return false;
    meminfo.close();
    TestHooks::setMemoryRoot(root.path());
    return true;
}

// Memory is gone while it lives: either a store block fails as when the system has none
// left, or the memory budget finds nothing left, which the reader threads and the TCP
// connection ask too, before they take anything.
class MemoryGone
{
public:
    explicit MemoryGone(bool budget)
        : m_budget(budget)
    {
        if (!m_budget) {
            BlockBytes::setAllocationFailing(true);
            return;
        }
        if (!budgetLeaves(m_root, 0))
            qFatal("cannot write a fake /proc");
    }
    ~MemoryGone() { off(); }
    void off()
    {
        if (m_budget)
            TestHooks::setMemoryRoot({});
        else
            BlockBytes::setAllocationFailing(false);
    }

private:
    bool m_budget;
    QTemporaryDir m_root;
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
    void largeActionsAskFirst_data();
    void largeActionsAskFirst();
    void theReserveIsTheWindows();
    void hexSendAsksFirst();
    void screenReaderTextAsksFirst();

private:
    // Opens the link of the row; the returned function sends bytes from the peer.
    std::function<bool(const QByteArray &)> openLink(const QString &link);

    std::unique_ptr<MessageBoxCatcher> m_boxes;
    std::unique_ptr<PtyPort> m_pty;
    std::unique_ptr<QTcpServer> m_tcpPeerServer;
    QTcpSocket *m_tcpPeer = nullptr;
    std::unique_ptr<QUdpSocket> m_udpPeer;
    std::unique_ptr<TForm1> m_form;
};

void TestOutOfMemory::init()
{
    m_boxes = std::make_unique<MessageBoxCatcher>();
    m_pty = std::make_unique<PtyPort>();
    QVERIFY(m_pty->isValid());
    m_form = makeForm();
}

void TestOutOfMemory::cleanup()
{
    BlockBytes::setAllocationFailing(false);
    TestHooks::setMemoryRoot({});
    m_form.reset();
    m_udpPeer.reset();
    m_tcpPeerServer.reset();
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
    QTest::addColumn<bool>("budget");
    for (const char *link : {"serial", "tcp", "udp"}) {
        QTest::addRow("%s, a block fails", link) << QString::fromLatin1(link) << false;
        QTest::addRow("%s, the budget has nothing left", link) << QString::fromLatin1(link) << true;
    }
}

void TestOutOfMemory::resumesWhereItStopped()
{
    QFETCH(QString, link);
    QFETCH(bool, budget);
    const bool serial = link == QLatin1String("serial");
    GbkMemo *memo = serial ? m_form->Memo1 : m_form->Memo3;
    QPushButton *clear = serial ? m_form->Button5 : m_form->Button6;
    const auto send = openLink(link);
    QVERIFY(send);

    const QByteArray sent = counter(kAllBytes / 10);
    memo->setText(QByteArray(kPrefill, 'p'));
    QVERIFY(send(sent.first(kFirstBytes)));
    QTRY_COMPARE_WITH_TIMEOUT(memo->textLength(), kPrefill + kFirstBytes, 10000);

    MemoryGone failing(budget);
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

void TestOutOfMemory::largeActionsAskFirst_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("copy") << QStringLiteral("copy");
    QTest::newRow("cut") << QStringLiteral("cut");
    QTest::newRow("paste") << QStringLiteral("paste");
}

// A copy, cut or paste of more than what is left gives the box and changes nothing: not the
// text, not the clipboard. With the room it needs, the same action goes through.
void TestOutOfMemory::largeActionsAskFirst()
{
    QFETCH(QString, action);
    constexpr qsizetype kSize = 4 << 20;
    // The text takes its blocks while there is memory; then 8 MiB are left above the floor,
    // less than the clipboard's copies of 4 MiB, or a paste of them, need.
    const QByteArray big = counter(kSize / 10);
    GbkMemo *memo = m_form->Memo3;
    QClipboard *clipboard = QGuiApplication::clipboard();
    const bool paste = action == QLatin1String("paste");
    memo->setText(paste ? QByteArray("small") : big);
    clipboard->setText(paste ? QString::fromLatin1(big) : QStringLiteral("kept"));
    memo->selectAll();
    const QByteArray textBefore = memo->text();
    const QString clipboardBefore = clipboard->text();
    const auto act = [&] {
        if (action == QLatin1String("copy"))
            memo->copy();
        else if (action == QLatin1String("cut"))
            memo->cut();
        else
            memo->paste();
    };

    QTemporaryDir root;
    QVERIFY(budgetLeaves(root, MemoryBudget::kFloor + (8 << 20)));
    act();
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes[0].text, QStringLiteral("Out of memory."));
    QCOMPARE(memo->text(), textBefore);
    QCOMPARE(clipboard->text(), clipboardBefore);

    TestHooks::setMemoryRoot({});
    act();
    QCOMPARE(m_boxes->boxes.size(), 1);
    if (paste)
        QCOMPARE(memo->text(), big);
    else
        QCOMPARE(clipboard->text(), QString::fromLatin1(big));
    QCOMPARE(memo->textLength(), action == QLatin1String("cut") ? 0 : big.size());
}

// At the reserve received data stops, and what the user does with a screenful of it goes on.
void TestOutOfMemory::theReserveIsTheWindows()
{
    GbkMemo *memo = m_form->Memo3;
    const QByteArray text = counter(1000);
    memo->setText(text);
    QTemporaryDir root;
    QVERIFY(budgetLeaves(root, MemoryBudget::kReserve - (1 << 20)));
    bool stopped = false;
    try {
        AppendReceived(m_form->networkView(), QByteArray(1024, 'x'));
    } catch (const std::bad_alloc &) {
        stopped = true;
    }
    QVERIFY(stopped);
    QCOMPARE(memo->text(), text);
    memo->setSelection(0, 4000);
    memo->copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromLatin1(text.first(4000)));
    QVERIFY(m_boxes->boxes.isEmpty());
}

// A hex send whose converted bytes might not fit gives the box and sends nothing at all; with
// room it goes out whole.
void TestOutOfMemory::hexSendAsksFirst()
{
    QVERIFY(openLink(QStringLiteral("tcp")));
    constexpr qsizetype kBytes = 8 << 20;
    QByteArray hex;
    hex.reserve(3 * kBytes);
    for (qsizetype i = 0; i < kBytes; ++i)
        hex += "41 ";
    m_form->Memo4->setText(hex);
    m_form->ck_netsend->setChecked(true);

    QTemporaryDir root;
    QVERIFY(budgetLeaves(root, MemoryBudget::kFloor + (8 << 20)));
    m_form->Button3->click();
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes[0].text, QStringLiteral("Out of memory."));
    QTest::qWait(200);
    QCOMPARE(m_tcpPeer->bytesAvailable(), 0);

    TestHooks::setMemoryRoot({});
    m_form->Button3->click();
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT((got += m_tcpPeer->readAll()).size() >= kBytes, 20000);
    QCOMPARE(got, QByteArray(kBytes, 'A'));
    QCOMPARE(m_boxes->boxes.size(), 1);
}

// A screen reader's request for more text than memory holds gets no text, and no box: the
// toolkit asks from its own code, which a failure would end. With room, it gets the text.
void TestOutOfMemory::screenReaderTextAsksFirst()
{
    GbkMemo *memo = m_form->Memo3;
    const QByteArray text = counter((2 << 20) / 10);
    memo->setText(text);
    QAccessibleInterface *view = QAccessible::queryAccessibleInterface(memo);
    QVERIFY(view && view->textInterface());
    const int count = view->textInterface()->characterCount();
    QCOMPARE(count, text.size());

    QTemporaryDir root;
    QVERIFY(budgetLeaves(root, MemoryBudget::kFloor + (4 << 20)));
    QVERIFY(view->text(QAccessible::Value).isEmpty());
    QVERIFY(view->textInterface()->text(0, count).isEmpty());
    // A line's worth still comes.
    QCOMPARE(view->textInterface()->text(0, 20), QString::fromLatin1(text.first(20)));
    QVERIFY(m_boxes->boxes.isEmpty());
    QCOMPARE(memo->text(), text);

    TestHooks::setMemoryRoot({});
    QCOMPARE(view->text(QAccessible::Value), QString::fromLatin1(text));
}

QTEST_MAIN(TestOutOfMemory)
#include "tst_outofmemory.moc"
