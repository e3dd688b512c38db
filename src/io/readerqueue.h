#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
#include <mutex>

class QSocketNotifier;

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
// Out of memory: when the consumer throws std::bad_alloc, the chunk it was given stays first
// in the queue, delivery stops and the queue counts as full, so that the reader stops taking.
// The first such failure of an episode is reported (EOutOfMemory through the event guard);
// retry() tries again, as does a timer once a second, without a report of its own. The first
// chunk shown ends the episode.
class ReaderQueue : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype kDefaultLimit = qsizetype(256) << 20;
    static constexpr qsizetype kChunkCharge = 64;
    // The longest turn of delivery, in ms; well within one frame.
    static constexpr int kSliceMs = 4;
    static constexpr int kRetryMs = 1000;

    using Consumer = std::function<void(const QByteArray &chunk)>;

    // Lives on the user-interface thread; consume and onRoom run there. A consumer that runs
    // an event loop of its own (a message box) gets no further chunk before it has returned.
    explicit ReaderQueue(Consumer consume, QObject *parent = nullptr);
    ~ReaderQueue() override;

    // Reader side, any thread.
    // Whether the reader may take more from the system.
    bool hasRoom() const;
    // Appends the chunks in order (empty ones included) and wakes the user-interface thread.
    // The reader may append past the bound by one batch; it then stops taking.
    void append(std::deque<QByteArray> &chunks);
    void append(QByteArray chunk);

    // User-interface side.
    // Runs when the queue drops below its bound after the reader found it full, and when an
    // out-of-memory episode ends.
    std::function<void()> onRoom;
    // Tries again to show what waits after an out-of-memory failure; nothing when none.
    void retry();
    bool outOfMemory() const { return m_stalled; }

    qsizetype limit() const { return m_limit; }
    // For tests: a small bound shows the policy without filling hundreds of MiB.
    void setLimit(qsizetype bytes);
    // Bytes held, charges included.
    qsizetype heldBytes() const;

private:
    void deliver();
    void signal();
    void settle();
    static qsizetype charge(const QByteArray &chunk) { return chunk.size() + kChunkCharge; }

    Consumer m_consume;
    int m_wakeFd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_retryTimer;
    bool m_delivering = false;
    // Only the user-interface thread touches these two.
    bool m_stalled = false;
    bool m_episode = false;

    mutable std::mutex m_mutex;
    std::deque<QByteArray> m_chunks;
    qsizetype m_held = 0;
    qsizetype m_limit = kDefaultLimit;
    bool m_blocked = false; // the queue is full or stalled: the reader takes nothing
    mutable bool m_readerWaits = false; // the reader found no room and waits for onRoom
    bool m_wakePending = false;
};
