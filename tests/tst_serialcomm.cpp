// The serial component on its own: chunks, open and close, shutdown, on a pseudo-terminal.

#include "serialpty.h"

#include "base/exceptions.h"
#include "serial/comm.h"

#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Collects what the component delivers.
struct Received
{
    // Kept one by one rather than joined, because the tests check where a chunk ends as well as
    // the bytes.
    QList<QByteArray> chunks;
    QByteArray all() const
    {
        QByteArray bytes;
        for (const QByteArray &chunk : chunks)
            bytes += chunk;
        return bytes;
    }
    qsizetype size() const { return all().size(); }
    void attach(TComm &comm)
    {
        // The handler keeps a plain pointer to this object, which must therefore stay in place for
        // as long as the component may deliver.
        comm.OnReceiveData = [this](QObject *, const QByteArray &buffer) { chunks.append(buffer); };
    }
};

// Byte i is i * 7 + i / 251 cut to eight bits: byte 1 is 7, byte 251 is 1758 & 0xFF = 222. Without
// the second term the bytes would repeat every 256, and two swapped blocks of that size would
// compare equal; with it byte 256 is 1, not 0 again.
QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

} // namespace

class TestSerialComm : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void chunksHoldAtMost1024Bytes();
    void aPauseEndsAChunk();
    void openTwiceFailsAndKeepsThePort();
    void missingDeviceFailsAndHoldsNothing();
    void closeKeepsWhatWasReadForDelivery();
    void destroyingAnOpenComponentStopsItsWorker();

private:
    std::unique_ptr<PtyPort> m_pty;
    std::unique_ptr<TComm> m_comm;
    Received m_received;
};

void TestSerialComm::init()
{
    m_pty = std::make_unique<PtyPort>();
    QVERIFY(m_pty->isValid());
    m_comm = std::make_unique<TComm>();
    m_comm->CommName = QStringLiteral("COM1");
    m_received = {};
    m_received.attach(*m_comm);
}

void TestSerialComm::cleanup()
{
    // The component goes first, so that its worker has ended before the terminal it reads from
    // goes away.
    m_comm.reset();
    m_pty.reset();
}

void TestSerialComm::chunksHoldAtMost1024Bytes()
{
    m_comm->OpenPort();
    const QByteArray data = pattern(10000);
    QVERIFY(m_pty->write(data));
    QTRY_COMPARE(m_received.size(), data.size());
    QCOMPARE(m_received.all(), data);
    qsizetype largest = 0;
    for (const QByteArray &chunk : std::as_const(m_received.chunks)) {
        QVERIFY(!chunk.isEmpty());
        QVERIFY(chunk.size() <= TComm::ChunkSize);
        largest = qMax(largest, chunk.size());
    }
    // At least one chunk must be full, or a component that delivers its bytes singly would pass as
    // well.
    QCOMPARE(largest, TComm::ChunkSize);
}

void TestSerialComm::aPauseEndsAChunk()
{
    m_comm->OpenPort();
    QVERIFY(m_pty->write("abc"));
    // The timer can fire only while QTRY_COMPARE below runs the event loop, so about 200 ms of
    // silence lie between the two writes.
    QTimer::singleShot(200, [this] { m_pty->write("def"); });
    QTRY_COMPARE(m_received.size(), 6);
    QCOMPARE(m_received.chunks, (QList<QByteArray> {"abc", "def"}));
}

void TestSerialComm::openTwiceFailsAndKeepsThePort()
{
    m_comm->OpenPort();
    QVERIFY_THROWS_EXCEPTION(ECommsError, m_comm->OpenPort());
    QVERIFY(m_comm->isOpen());
    QVERIFY(m_comm->WriteBytes("still", 5));
    QCOMPARE(m_pty->read(5), QByteArray("still"));
    QVERIFY(m_pty->write("here"));
    QTRY_COMPARE(m_received.all(), QByteArray("here"));
}

void TestSerialComm::missingDeviceFailsAndHoldsNothing()
{
    m_comm->CommName = QStringLiteral("COM2");
    QVERIFY_THROWS_EXCEPTION(ECommsError, m_comm->OpenPort());
    QVERIFY(!m_comm->isOpen());
    QVERIFY(!m_comm->WriteBytes("x", 1));
    m_comm->ClosePort(); // closing a closed port does nothing

    m_comm->CommName = QStringLiteral("COM1");
    m_comm->OpenPort();
    QVERIFY(m_comm->isOpen());
}

void TestSerialComm::closeKeepsWhatWasReadForDelivery()
{
    m_comm->OpenPort();
    const QByteArray data = pattern(5000);
    QVERIFY(m_pty->write(data));
    // The user-interface thread is busy meanwhile; the worker takes the bytes off the line
    // all the same, and the close leaves them queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_comm->ClosePort();
    QVERIFY(!m_comm->isOpen());
    // Chunks arrive through this thread's event loop, which did not run during the sleep or the
    // close. QTRY_COMPARE below runs it, and the queued bytes come out.
    QCOMPARE(m_received.size(), 0);
    QTRY_COMPARE(m_received.all(), data);
}

void TestSerialComm::destroyingAnOpenComponentStopsItsWorker()
{
    m_comm->OpenPort();
    std::atomic<bool> stop {false};
    std::thread device([&] {
        const QByteArray block = pattern(4096);
        while (!stop)
            m_pty->write(block, 50);
    });
    QTRY_VERIFY(m_received.size() > 100000);
    // Output is pending too when the component goes, and nothing in this test reads it at the
    // device's end.
    m_comm->WriteBytes(pattern(200000));
    m_comm.reset();
    stop = true;
    device.join();
    // Counted once the component is gone. The wait then runs the event loop, where a chunk
    // delivered late would raise the count.
    const qsizetype shown = m_received.size();
    QTest::qWait(50);
    QCOMPARE(m_received.size(), shown);

    // The device is free again.
    TComm other;
    other.CommName = QStringLiteral("COM1");
    other.OpenPort();
}

QTEST_MAIN(TestSerialComm)
#include "tst_serialcomm.moc"
