#pragma once

#include "io/memoryepisode.h"
#include "io/readerthread.h"

#include <QByteArray>
#include <QObject>
#include <deque>
#include <functional>
#include <mutex>


// Hands the chunks that a reader thread takes from a device or a socket to the user-interface
// thread, in order. The reader appends; the user-interface thread is woken through one
// notifier and passes chunks to the consumer for at most kSliceMs per turn, so that input,
// timers and painting keep their turn however fast data comes. What is not shown yet waits
// here.
//
// Memory: the queue holds at most limit() bytes, each chunk charged its size plus
// kChunkCharge for its bookkeeping, so that a flood of empty datagrams is bounded too. The
// reader asks hasRoom() before it takes anything from the system and stops taking at the
// bound; the system then holds what comes next, as it does for any slow reader: a tty keeps
// serial bytes (and its flow control, if on, holds the sender back), a socket keeps datagrams
// until its buffer is full and the kernel drops the rest. The queue itself never drops
// anything. Once the window has caught up (the queue is below the bound again), onRoom runs on
// the user-interface thread, so that the reader looks at the system again.
//
// Out of memory (an episode as io/memoryepisode.h has it): when the consumer throws
// std::bad_alloc, the chunk it was given stays first in the queue, delivery stops and the
// queue counts as full, so that the reader stops taking. A reader that finds no memory for
// what it reads (memoryFor() says no, or an allocation of its own fails) keeps what it has and
// stops the same way. retry() tries again, as does the episode's timer. The episode ends when
// a chunk that the reader took after the last retry has been shown.
class ReaderQueue : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype kDefaultLimit = qsizetype(256) << 20;
    static constexpr qsizetype kChunkCharge = 64;
    // The longest turn of delivery, in ms; well within one frame.
    static constexpr int kSliceMs = 4;
    // What memoryFor() asks of the memory budget at a time.
    static constexpr qsizetype kReaderSlice = qsizetype(1) << 20;

    using Consumer = std::function<void(const QByteArray &chunk)>;

    // Lives on the user-interface thread; consume and onRoom run there. A consumer that runs
    // an event loop of its own (a message box) gets no further chunk before it has returned.
    explicit ReaderQueue(Consumer consume, QObject *parent = nullptr);
    ~ReaderQueue() override;

    // Reader side, any thread.
    // Whether the reader may take more from the system.
    bool hasRoom();
    // Whether there is memory for bytes more that the reader has taken or is about to take
    // (see io/memorybudget.h). When there is none, the reader keeps what it has, takes
    // nothing more and waits for onRoom, as after memoryShort(). The reader's thread only.
    bool memoryFor(qsizetype bytes);
    // An allocation of the reader's own failed.
    void memoryShort();
    // Appends the chunks in order (empty ones included) and wakes the user-interface thread.
    // The reader may append past the bound by one batch; it then stops taking. When memory
    // runs out on the way, what did not go in stays in chunks, and std::bad_alloc is thrown.
    void append(std::deque<QByteArray> &chunks);
    // Takes the chunk only when it goes in; throws std::bad_alloc otherwise.
    void append(QByteArray &&chunk);

    // User-interface side.
    // Runs when the queue drops below its bound after the reader found it full, and when an
    // out-of-memory episode ends.
    std::function<void()> onRoom;
    // Tries again to show what waits after an out-of-memory failure; nothing when none.
    void retry();
    bool outOfMemory() const { return m_memory.stalled(); }

    qsizetype limit() const { return m_limit; }
    // For tests: a small bound shows the policy without filling hundreds of MiB.
    void setLimit(qsizetype bytes);
    // Bytes held, charges included.
    qsizetype heldBytes() const;

private:
    void deliver();
    void stall();
    void signal();
    void settle();
    static qsizetype charge(const QByteArray &chunk) { return chunk.size() + kChunkCharge; }

    Consumer m_consume;
    WakeEvent m_wake;
    WakeNotifier *m_notifier = nullptr;
    // Only the user-interface thread touches these.
    MemoryEpisode m_memory;
    bool m_delivering = false;
    qint64 m_shown = 0; // chunks shown so far
    qint64 m_resumeMark = 0; // chunks appended before the last retry

    // Granted by the budget and not used yet; the reader's thread only.
    qsizetype m_readerAllowance = 0;

    mutable std::mutex m_mutex;
    std::deque<QByteArray> m_chunks;
    qint64 m_appended = 0;
    qsizetype m_held = 0;
    qsizetype m_limit = kDefaultLimit;
    bool m_blocked = false; // stalled: the reader takes nothing
    bool m_readerShort = false; // the reader found no memory; not seen by the window yet
    bool m_readerWaits = false; // the reader found no room and waits for onRoom
    bool m_wakePending = false;
};
