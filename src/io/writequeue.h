#pragma once

#include "io/bytepiece.h"

#include <deque>
#include <functional>
#include <limits>
#include <memory>

class PieceChannel;

// Bytes waiting to be written to a socket or a device, in the order they were handed over:
// pieces that are ready, and channels whose pieces a worker thread is still producing (see
// io/piecechannel.h). Writing stops at a channel that has nothing yet and goes on once its
// pieces come, and what stands behind it waits: sends never overtake each other. Pieces are
// written where they lie, several in one system call; nothing is copied. A channel dropped from
// the queue (by clear, dropUnfinished or the destructor) is cancelled, so that its worker stops.
//
// The TCP connection and the serial worker each write through one. A queue belongs to one
// thread at a time; the serial worker hands queues over under its own lock.
class WriteQueue
{
public:
    enum class Target { Socket, Device };

    WriteQueue() = default;
    explicit WriteQueue(BytePiece piece);
    explicit WriteQueue(const BytePieces &pieces);
    WriteQueue(WriteQueue &&other) noexcept;
    WriteQueue &operator=(WriteQueue &&other) noexcept;
    WriteQueue(const WriteQueue &) = delete;
    WriteQueue &operator=(const WriteQueue &) = delete;
    ~WriteQueue();

    void append(BytePiece piece);
    void append(std::shared_ptr<PieceChannel> channel);
    // Moves all that other holds to the back of this queue.
    void append(WriteQueue &&other);
    // What runs, on a worker's thread, whenever a channel held now brings pieces or finishes.
    void setWake(const std::function<void()> &wake);

    // Nothing waits: no piece, no channel.
    bool isEmpty() const { return m_entries.empty(); }
    // Whether bytes at the front can be written now; takes in what channels there have brought.
    bool hasReady();
    // Bytes of the pieces held and not written yet; what channels have not brought is unknown.
    qint64 readyBytes() const { return m_readyBytes; }

    // Writes from the front until the queue is empty, a channel has nothing yet, the system
    // takes no more, or budget bytes or more are written. Returns 0, or the system's error
    // number when it refuses (what was not written stays queued). On Windows only sockets are
    // written this way; a device written with overlapped calls uses frontSpans() and written().
    int writeTo(qintptr fd, Target target, qint64 budget = std::numeric_limits<qint64>::max());

    struct Span
    {
        const char *data;
        qint64 size;
    };
    // After hasReady(): the bytes at the front that can be written now, in at most max spans,
    // in order; how many spans. They stay valid until written() takes them.
    int frontSpans(Span *spans, int max) const;
    // The system took count bytes from the front.
    void written(qint64 count) { consume(count); }

    // What a link that closes in good order still sends: everything up to the first channel
    // that is still producing, and what that channel has brought so far. The rest is dropped.
    void dropUnfinished();
    void clear();

private:
    // One system call: the bytes written (0 when the system takes none now), or -1 with the
    // system's error number in error.
    static qint64 writeSpans(qintptr fd, Target target, const Span *spans, int count, int &error);
    struct Entry
    {
        Entry() = default;
        Entry(BytePiece piece_)
            : piece(std::move(piece_))
        {
        }
        explicit Entry(std::shared_ptr<PieceChannel> channel_)
            : channel(std::move(channel_))
        {
        }

        BytePiece piece;
        std::shared_ptr<PieceChannel> channel;
        // Of a channel: pieces it has handed over that are not in front of it yet, because
        // there was no memory to put them there.
        BytePieces taken;
    };
    // Moves what the channel at index has brought in front of it, and drops the channel once
    // it has finished. False when that changed nothing. On a failure to allocate, throws and
    // loses nothing: the pieces wait in the channel's entry for the next call.
    bool takeFrom(size_t index);
    void consume(qint64 count);

    std::deque<Entry> m_entries;
    // Of the first piece.
    qint64 m_sentOfFirst = 0;
    qint64 m_readyBytes = 0;
};
