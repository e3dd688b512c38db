// The write queue that the TCP connection and the serial worker write through, on a real
// socket pair and a pipe: pieces leave whole and in order however the system cuts the writes,
// a channel holds back what stands behind it until its pieces come, and a dropped channel
// stops its producer.
#include "base/testhooks.h"
#include "failingnew.h"
#include "io/piecechannel.h"
#include "io/writequeue.h"
#include "socketpair.h"

#include <QDeadlineTimer>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Multiplying by 31 runs through all 256 byte values before repeating, and i / 257 then shifts the
// sequence, so bytes lost, doubled or moved by 256 rarely go unnoticed. With seed 0, byte 1 is 31
// but byte 257 is 32. Seeds 256 apart give the same bytes.
QByteArray pattern(qsizetype size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed + i / 257) & 0xFF);
    return bytes;
}

} // namespace

// Qt Test pairs a slot with its table by name: piecesLeaveInOrder runs once for each row of
// piecesLeaveInOrder_data, so the two must be renamed together. Every slot builds its own queues
// and channels, so none depends on another having run.
class WriteQueueTest : public QObject
{
    Q_OBJECT

private slots:
    void piecesLeaveInOrder_data();
    void piecesLeaveInOrder();
    void channelHoldsBackWhatIsBehindIt();
    void budgetEndsAWrite();
    void refusedWriteKeepsTheRest_data();
    void refusedWriteKeepsTheRest();
    void dropUnfinishedKeepsWhatWasMade_data();
    void dropUnfinishedKeepsWhatWasMade();
    void droppedChannelStopsItsProducer();
    void producerOnAnotherThread();
    void failedAllocationLosesNothing();
};

void WriteQueueTest::piecesLeaveInOrder_data()
{
    QTest::addColumn<QList<int>>("sizes");
    QTest::newRow("one small piece") << QList<int> {5};
    QTest::newRow("one piece larger than the buffer") << QList<int> {300000};
    QTest::newRow("many small pieces") << QList<int>(200, 7);
    QTest::newRow("more pieces than one call takes") << QList<int>(150, 1000);
    // Here 135542 bytes must arrive. The empty pieces add nothing to that count, but the queue
    // still has to get past them to reach the data behind and to end up empty.
    QTest::newRow("mixed, empty pieces among them") << QList<int> {0, 3, 70000, 0, 1, 65536, 2};
}

void WriteQueueTest::piecesLeaveInOrder()
{
    QFETCH(QList<int>, sizes);
    SocketPair pair;
    QVERIFY(pair.isValid());
    WriteQueue queue;
    QByteArray expected;
    for (int i = 0; i < sizes.size(); ++i) {
        const QByteArray bytes = pattern(sizes[i], i);
        expected += bytes;
        queue.append(BytePiece(bytes));
    }
    QCOMPARE(queue.readyBytes(), expected.size());
    const QByteArray got = pair.drain(queue);
    // Sizes come first because a mismatch there prints two numbers; the bytes go through QVERIFY,
    // which does not print contents of up to 300000 bytes.
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
    QVERIFY(queue.isEmpty());
    QCOMPARE(queue.readyBytes(), 0);
}

void WriteQueueTest::channelHoldsBackWhatIsBehindIt()
{
    SocketPair pair;
    QVERIFY(pair.isValid());
    auto channel = std::make_shared<PieceChannel>();
    // Declared before the queue, whose wake callback refers to it: locals are destroyed in reverse
    // order, so the counter outlives the callback.
    int wakes = 0;
    WriteQueue queue(BytePiece(QByteArray("before ")));
    queue.append(channel);
    queue.append(BytePiece(QByteArray(" after")));
    // The callback is set after the channel has joined the queue, and must still be called for
    // that channel's pieces.
    queue.setWake([&] { ++wakes; });

    // Being held back by an unfinished channel is no error, so the result is 0 although " after"
    // is still queued.
    QCOMPARE(queue.writeTo(pair.writer(), WriteQueue::Target::Socket), 0);
    QCOMPARE(pair.readAll(), QByteArray("before "));
    // The two questions differ: hasReady asks whether a write could send something now, isEmpty
    // whether anything is still to come. A caller that waited on isEmpty alone would spin here.
    QVERIFY(!queue.hasReady());
    QVERIFY(!queue.isEmpty());

    QVERIFY(channel->put(BytePiece(QByteArray("one"))));
    QCOMPARE(wakes, 1);
    QVERIFY(queue.hasReady());
    QCOMPARE(queue.writeTo(pair.writer(), WriteQueue::Target::Socket), 0);
    QCOMPARE(pair.readAll(), QByteArray("one"));
    QVERIFY(!queue.hasReady());

    QVERIFY(channel->put(BytePiece(QByteArray(" two"))));
    channel->finish();
    // Two puts and the finish make three. The finish must wake too, since it is what releases "
    // after" even when no further piece comes.
    QCOMPARE(wakes, 3);
    QCOMPARE(pair.drain(queue), QByteArray(" two after"));
    QVERIFY(queue.isEmpty());
}

void WriteQueueTest::budgetEndsAWrite()
{
    SocketPair pair;
    QVERIFY(pair.isValid());
    const int large = 1 << 20;
    ::setsockopt(pair.writer(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&large),
        sizeof large);
    WriteQueue queue;
    QByteArray expected;
    for (int i = 0; i < 500; ++i) {
        expected += pattern(100, i);
        // The last 100 bytes of expected are the piece just added, so the queue holds 500 pieces,
        // 50000 bytes in all.
        queue.append(BytePiece(expected.right(100)));
    }
    // Room for all of it, but a write of one byte's budget ends after its first system call.
    QCOMPARE(queue.writeTo(pair.writer(), WriteQueue::Target::Socket, 1), 0);
    QByteArray got = pair.readAll();
    QVERIFY(got.size() >= 1);
    // This bound relies on one system call taking fewer than 500 pieces. With a few large pieces,
    // a single call could send everything and the check would fail.
    QVERIFY(got.size() < expected.size());
    // A piece cut in the middle counts only with its unsent part: had 6450 bytes left, 43550 would
    // remain.
    QCOMPARE(queue.readyBytes(), expected.size() - got.size());
    // The next turn goes on where it stopped.
    QCOMPARE(queue.writeTo(pair.writer(), WriteQueue::Target::Socket), 0);
    got += pair.readAll();
    QVERIFY(got == expected);
}

void WriteQueueTest::refusedWriteKeepsTheRest_data()
{
    QTest::addColumn<bool>("socket");
    QTest::addColumn<int>("error");
    QTest::newRow("socket whose peer is gone") << true << int(EPIPE);
    QTest::newRow("pipe whose reader is gone") << false << int(EPIPE);
}

void WriteQueueTest::refusedWriteKeepsTheRest()
{
#ifdef _WIN32
    QSKIP("Windows has neither socket pairs nor pipes that a socket write could take");
#else
    QFETCH(bool, socket);
    QFETCH(int, error);
    int fds[2];
    if (socket)
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    else
        QCOMPARE(::pipe2(fds, O_NONBLOCK), 0);
    // Either end of a socket pair can write, but a pipe is written at fds[1] and read at fds[0].
    // The end not kept is closed, so the write finds no peer.
    const int writer = socket ? fds[0] : fds[1];
    ::close(socket ? fds[1] : fds[0]);
    // A pipe with no reader raises SIGPIPE, as a device never does; it is ignored here.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    WriteQueue queue(BytePiece(QByteArray("lost")));
    const int got
        = queue.writeTo(writer, socket ? WriteQueue::Target::Socket : WriteQueue::Target::Device);
    ::signal(SIGPIPE, previous);
    ::close(writer);
    // The checks wait until the descriptor is closed and the signal handler restored, because a
    // failing QCOMPARE returns from the function at once.
    QCOMPARE(got, error);
    QCOMPARE(queue.readyBytes(), 4);
#endif
}

void WriteQueueTest::dropUnfinishedKeepsWhatWasMade_data()
{
    QTest::addColumn<bool>("finished");
    QTest::addColumn<QByteArray>("sent");
    // The "b" already put is kept, while " c" goes because it stands behind a channel that might
    // still have produced.
    QTest::newRow("channel still producing") << false << QByteArray("a b");
    QTest::newRow("channel finished") << true << QByteArray("a b c");
}

void WriteQueueTest::dropUnfinishedKeepsWhatWasMade()
{
    QFETCH(bool, finished);
    QFETCH(QByteArray, sent);
    SocketPair pair;
    QVERIFY(pair.isValid());
    auto channel = std::make_shared<PieceChannel>();
    // Never finished and never given a piece, this channel is dropped in both rows; without the
    // drop the queue could not become empty.
    auto later = std::make_shared<PieceChannel>();
    WriteQueue queue(BytePiece(QByteArray("a ")));
    queue.append(channel);
    queue.append(BytePiece(QByteArray(" c")));
    queue.append(later);
    QVERIFY(channel->put(BytePiece(QByteArray("b"))));
    if (finished)
        channel->finish();

    queue.dropUnfinished();
    QCOMPARE(pair.drain(queue), sent);
    QVERIFY(queue.isEmpty());
    // Whatever was dropped no longer takes anything.
    QCOMPARE(channel->put(BytePiece(QByteArray("x"))), finished);
    QVERIFY(!later->put(BytePiece(QByteArray("y"))));
}

void WriteQueueTest::droppedChannelStopsItsProducer()
{
    auto channel = std::make_shared<PieceChannel>();
    int wakes = 0;
    {
        WriteQueue queue;
        queue.append(channel);
        queue.setWake([&] { ++wakes; });
        QVERIFY(channel->put(BytePiece(QByteArray("a"))));
    }
    // The test's shared pointer keeps the channel alive after the queue is destroyed. From then
    // on, neither a put nor a finish may call the wake callback, so the count stays at 1.
    QCOMPARE(wakes, 1);
    QVERIFY(channel->isCancelled());
    QVERIFY(!channel->put(BytePiece(QByteArray("b"))));
    channel->finish();
    QCOMPARE(wakes, 1);

    auto cleared = std::make_shared<PieceChannel>();
    WriteQueue queue;
    queue.append(cleared);
    // Clearing cancels the channel just as destroying the queue does, though the queue itself
    // lives on.
    queue.clear();
    QVERIFY(cleared->isCancelled());
}

void WriteQueueTest::producerOnAnotherThread()
{
    SocketPair pair;
    QVERIFY(pair.isValid());
    auto channel = std::make_shared<PieceChannel>();
    std::mutex mutex;
    std::condition_variable woken;
    bool wake = false;
    WriteQueue queue(BytePiece(QByteArray("<")));
    queue.append(channel);
    queue.append(BytePiece(QByteArray(">")));
    // Runs on the producer's thread, hence the lock around the flag that the writing loop reads
    // and resets.
    queue.setWake([&] {
        std::lock_guard lock(mutex);
        wake = true;
        woken.notify_one();
    });

    QByteArray expected = "<";
    for (int i = 0; i < 300; ++i)
        expected += pattern(1 + i * 37 % 5000, i);
    expected += ">";
    std::thread producer([&] {
        // Starts at 1 to skip the "<" that the queue already holds. The size formula must match
        // the one that built expected: i = 135 gives 4996, i = 136 wraps round to 33. Both threads
        // only read expected from here on.
        qsizetype at = 1;
        for (int i = 0; i < 300; ++i) {
            const qsizetype size = 1 + i * 37 % 5000;
            if (!channel->put(BytePiece(expected.mid(at, size))))
                return;
            at += size;
        }
        channel->finish();
    });

    QByteArray got;
    QDeadlineTimer deadline(20000);
    while (!queue.isEmpty() && !deadline.hasExpired()) {
        if (queue.writeTo(pair.writer(), WriteQueue::Target::Socket) != 0)
            break;
        got += pair.readAll();
        if (!queue.hasReady()) {
            std::unique_lock lock(mutex);
            // A wake that comes between hasReady and this wait is not lost: the flag is already
            // set, so the wait returns at once. The 5 ms limit lets the loop check its deadline
            // again.
            woken.wait_for(lock, std::chrono::milliseconds(5), [&] { return wake; });
            wake = false;
        }
    }
    // Joined before any check that could return early, since destroying a joinable std::thread
    // ends the program.
    producer.join();
    got += pair.readAll();
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
}

// A failure to allocate anywhere in handing pieces over (a send joining the queue, a channel's
// pieces coming in front of it) throws and loses nothing: tried again, every byte leaves once
// and in order.
void WriteQueueTest::failedAllocationLosesNothing()
{
    // Enough entries and pieces that the queue's and the channels' storage must grow on the way.
    constexpr int kPieces = 24;
    // For example, piece('a', 3) is "a3 ", so a lost, doubled or misplaced piece can be recognised
    // by name and number.
    const auto piece = [](char name, int i) { return name + QByteArray::number(i) + ' '; };
    QByteArray expected = "head ";
    for (int i = 0; i < kPieces; ++i)
        expected += piece('a', i);
    for (int i = 0; i < kPieces; ++i)
        expected += piece('s', i);
    for (int i = 0; i < kPieces; ++i)
        expected += piece('b', i);
    expected += "tail";

    int failures = 0;
    // Each round builds everything anew and passes another k to the hook, so that the failure
    // strikes at a different point of the hand-over.
    for (long k = 0; k < 60; ++k) {
        SocketPair pair;
        QVERIFY(pair.isValid());
        auto first = std::make_shared<PieceChannel>();
        auto second = std::make_shared<PieceChannel>();
        WriteQueue queue(BytePiece(QByteArray("head ")));
        queue.append(first);
        WriteQueue back;
        for (int i = 0; i < kPieces; ++i)
            back.append(BytePiece(piece('s', i)));
        back.append(second);
        back.append(BytePiece(QByteArray("tail")));
        for (int i = 0; i < kPieces; ++i)
            QVERIFY(first->put(BytePiece(piece('a', i))));
        first->finish();
        for (int i = 0; i < kPieces / 2; ++i)
            QVERIFY(second->put(BytePiece(piece('b', i))));

        TestHooks::failAllocationAfter(k);
        // Repeats a step until it gets through, at most ten times. The scope object lives only
        // around the step and is gone before the handler runs. Should all attempts fail, nothing
        // is reported here; the missing bytes show in the final comparison.
        const auto retried = [&](const auto &step) {
            for (int attempt = 0; attempt < 10; ++attempt) {
                try {
                    const TestHooks::AllocationScope scope;
                    step();
                    return;
                } catch (const std::bad_alloc &) {
                    ++failures;
                }
            }
        };
        // std::move by itself moves nothing, but an append that throws must leave back complete,
        // or the next attempt would hand over only part of it.
        retried([&] { queue.append(std::move(back)); });
        // Sends the head, all of a and s, and b0 to b11, then stops at the second channel, which
        // is not finished. A retry must go on without sending any byte twice.
        retried([&] { queue.writeTo(pair.writer(), WriteQueue::Target::Socket); });
        // These twelve pieces are put after the channel has moved from back to queue, so it must
        // by now feed its new owner.
        for (int i = kPieces / 2; i < kPieces; ++i)
            QVERIFY(second->put(BytePiece(piece('b', i))));
        second->finish();
        retried([&] { queue.writeTo(pair.writer(), WriteQueue::Target::Socket); });
        TestHooks::failAllocationAfter(-1);
        QCOMPARE(pair.readAll(), expected);
        QVERIFY(queue.isEmpty());
        QCOMPARE(queue.readyBytes(), 0);
    }
    // The table reached the hand-overs' allocations.
    QVERIFY(failures > 0);
}

// No application object is created, so these tests cannot count on an event loop.
QTEST_APPLESS_MAIN(WriteQueueTest)
#include "tst_writequeue.moc"
