// The queue between a reader thread and the window: order, the memory bound, and what happens
// when the window runs out of memory.

#include "testsupport.h"

#include "io/readerqueue.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace {

QByteArray chunk(int i, int size)
{
    QByteArray bytes = QByteArray::number(i).rightJustified(8, '0');
    bytes.resize(std::max<qsizetype>(size, 8), 'c');
    return bytes;
}

} // namespace

class TestReaderQueue : public QObject
{
    Q_OBJECT

private slots:
    void deliversInOrderOnTheWindowThread();
    void boundHoldsTheReaderBack();
    void outOfMemoryKeepsTheChunkAndReportsOnce();
    void readerShortOfMemoryReportsOnceAndResumes();
};

void TestReaderQueue::deliversInOrderOnTheWindowThread()
{
    constexpr int kChunks = 20000;
    QList<QByteArray> received;
    bool elsewhere = false;
    ReaderQueue queue([&](const QByteArray &c) {
        elsewhere = elsewhere || QThread::currentThread() != qApp->thread();
        received << c;
    });
    std::thread reader([&] {
        std::deque<QByteArray> batch;
        for (int i = 0; i < kChunks; ++i) {
            batch.push_back(chunk(i, i % 50));
            if (batch.size() == size_t(i % 7 + 1))
                queue.append(batch);
        }
        queue.append(batch);
    });
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), kChunks, 30000);
    reader.join();
    QVERIFY(!elsewhere);
    for (int i = 0; i < kChunks; ++i)
        QCOMPARE(received[i], chunk(i, i % 50));
    QCOMPARE(queue.heldBytes(), 0);
}

// With a bound of ten chunks the reader never holds more than the bound and one chunk, waits
// for the window at the bound, and nothing is lost.
void TestReaderQueue::boundHoldsTheReaderBack()
{
    constexpr int kChunks = 2000;
    constexpr int kSize = 100;
    const qsizetype limit = 10 * (kSize + ReaderQueue::kChunkCharge);
    QList<QByteArray> received;
    ReaderQueue queue([&](const QByteArray &c) { received << c; });
    queue.setLimit(limit);

    std::mutex mutex;
    std::condition_variable changed;
    bool room = false;
    bool blocked = false;
    int roomCalls = 0;
    queue.onRoom = [&] {
        std::lock_guard lock(mutex);
        ++roomCalls;
        room = true;
        changed.notify_all();
    };
    std::atomic<qsizetype> mostHeld {0};
    std::thread reader([&] {
        for (int i = 0; i < kChunks;) {
            if (!queue.hasRoom()) {
                std::unique_lock lock(mutex);
                blocked = true;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(30), [&] { return room; });
                room = false;
                continue;
            }
            queue.append(chunk(i++, kSize));
            mostHeld = std::max(mostHeld.load(), queue.heldBytes());
        }
    });
    {
        // The window has not run yet: the reader must stop at the bound by itself.
        std::unique_lock lock(mutex);
        QVERIFY(changed.wait_for(lock, std::chrono::seconds(30), [&] { return blocked; }));
        QVERIFY(queue.heldBytes() >= limit);
        QVERIFY(queue.heldBytes() < limit + kSize + ReaderQueue::kChunkCharge);
        QVERIFY(received.isEmpty());
    }
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), kChunks, 30000);
    reader.join();
    QVERIFY(mostHeld.load() < limit + kSize + ReaderQueue::kChunkCharge);
    QVERIFY(roomCalls >= 1);
    for (int i = 0; i < kChunks; ++i)
        QCOMPARE(received[i], chunk(i, kSize));
}

// The window fails on the sixth chunk twice: once reported, once at the retry a second later
// without a report. The reader is held back meanwhile; a retry afterwards shows the sixth chunk
// first and everything after it.
void TestReaderQueue::outOfMemoryKeepsTheChunkAndReportsOnce()
{
    MessageBoxCatcher boxes;
    constexpr int kChunks = 10;
    QList<QByteArray> received;
    int failuresLeft = 2;
    int attempts = 0;
    ReaderQueue queue([&](const QByteArray &c) {
        if (c == chunk(5, 20)) {
            ++attempts;
            if (failuresLeft > 0) {
                --failuresLeft;
                throw std::bad_alloc();
            }
        }
        received << c;
    });
    int roomCalls = 0;
    queue.onRoom = [&] { ++roomCalls; };
    for (int i = 0; i < kChunks; ++i)
        queue.append(chunk(i, 20));

    QTRY_COMPARE(attempts, 1);
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].text, QStringLiteral("Out of memory."));
    QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(received.size(), 5);
    QVERIFY(queue.outOfMemory());
    QVERIFY(!queue.hasRoom());

    // The retry once a second fails again, quietly.
    QTRY_COMPARE_WITH_TIMEOUT(attempts, 2, 5000);
    QVERIFY(queue.outOfMemory());
    QCOMPARE(received.size(), 5);

    queue.retry();
    QTRY_COMPARE(received.size(), kChunks);
    for (int i = 0; i < kChunks; ++i)
        QCOMPARE(received[i], chunk(i, 20));
    QCOMPARE(boxes.boxes.size(), 1);
    QVERIFY(!queue.outOfMemory());
    QVERIFY(queue.hasRoom());
    QCOMPARE(roomCalls, 1);
}

// A reader that finds no memory for what it reads stops as the window does: one box, and a
// retry wakes it to try again. The episode lasts until a chunk it read after a retry has been
// shown; only a shortage after that is reported again.
void TestReaderQueue::readerShortOfMemoryReportsOnceAndResumes()
{
    MessageBoxCatcher boxes;
    QList<QByteArray> received;
    ReaderQueue queue([&](const QByteArray &c) { received << c; });
    int roomCalls = 0;
    queue.onRoom = [&] { ++roomCalls; };
    const auto fromReader = [&](auto step) { std::thread(step).join(); };

    fromReader([&] { queue.append(chunk(0, 20)); });
    QTRY_COMPARE(received.size(), 1);
    fromReader([&] { queue.memoryShort(); });
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].text, QStringLiteral("Out of memory."));
    QVERIFY(queue.outOfMemory());
    QVERIFY(!queue.hasRoom());

    // Still short when woken by the retry: held again, without a report.
    queue.retry();
    QCOMPARE(roomCalls, 1);
    bool took = true;
    fromReader([&] { took = queue.memoryFor(qsizetype(1) << 62); });
    QVERIFY(!took);
    QTRY_VERIFY(queue.outOfMemory());
    QCOMPARE(boxes.boxes.size(), 1);

    // Memory is back: what the reader takes now is shown and ends the episode.
    queue.retry();
    QCOMPARE(roomCalls, 2);
    fromReader([&] {
        took = queue.hasRoom() && queue.memoryFor(20);
        if (took)
            queue.append(chunk(1, 20));
    });
    QVERIFY(took);
    QTRY_COMPARE(received.size(), 2);
    QCOMPARE(received[1], chunk(1, 20));
    QVERIFY(!queue.outOfMemory());
    fromReader([&] { queue.memoryShort(); });
    QTRY_COMPARE(boxes.boxes.size(), 2);
}

QTEST_MAIN(TestReaderQueue)
#include "tst_readerqueue.moc"
