/*
 * Keeps pieces and channels in one deque, so that the order of the entries is the order in which
 * bytes are written. A channel's pieces are inserted in front of it, and it leaves once finished.
 * writeTo() repeats one round: hasReady() resolves channels at the front, frontSpans() lists the
 * plain pieces there, writeSpans() passes them to the system and consume() removes what was taken.
 * m_readyBytes and m_sentOfFirst have to change along with the entries.
 */
#include "io/writequeue.h"

#include "io/piecechannel.h"

#include <iterator>
#include <type_traits>
#include <utility>

// Entries move without a failure, so that an insert that cannot allocate changes nothing.
static_assert(std::is_nothrow_move_constructible_v<BytePiece>
    && std::is_nothrow_move_assignable_v<BytePiece>);

namespace {

// Pieces per system call: enough to fill any socket buffer from 2 MiB blocks or typed runs.
constexpr int kVectors = 64;

} // namespace

WriteQueue::WriteQueue(BytePiece piece)
{
    append(std::move(piece));
}

WriteQueue::WriteQueue(const BytePieces &pieces)
{
    for (const BytePiece &piece : pieces)
        append(piece);
}

WriteQueue::WriteQueue(WriteQueue &&other) noexcept
    : m_entries(std::exchange(other.m_entries, {}))
    , m_sentOfFirst(std::exchange(other.m_sentOfFirst, 0))
    , m_readyBytes(std::exchange(other.m_readyBytes, 0))
{
}

WriteQueue &WriteQueue::operator=(WriteQueue &&other) noexcept
{
    if (this != &other) {
        clear();
        m_entries = std::exchange(other.m_entries, {});
        m_sentOfFirst = std::exchange(other.m_sentOfFirst, 0);
        m_readyBytes = std::exchange(other.m_readyBytes, 0);
    }
    return *this;
}

WriteQueue::~WriteQueue()
{
    clear();
}

void WriteQueue::append(BytePiece piece)
{
    if (piece.isEmpty())
        return;
    const qint64 size = piece.size();
    m_entries.emplace_back(std::move(piece));
    m_readyBytes += size;
}

void WriteQueue::append(std::shared_ptr<PieceChannel> channel)
{
    m_entries.emplace_back(std::move(channel));
}

void WriteQueue::append(WriteQueue &&other)
{
    if (other.isEmpty())
        return;
    // A partly sent first piece is cut to its unsent rest: an offset is kept only for the front of
    // a queue, and here the piece may land in the middle.
    if (other.m_sentOfFirst > 0) {
        Entry &first = other.m_entries.front();
        first.piece = first.piece.sliced(other.m_sentOfFirst);
        other.m_sentOfFirst = 0;
    }
    // One insert, which either takes every entry or, when it cannot allocate, none.
    m_entries.insert(m_entries.end(), std::make_move_iterator(other.m_entries.begin()),
        std::make_move_iterator(other.m_entries.end()));
    m_readyBytes += other.m_readyBytes;
    other.m_entries.clear();
    other.m_readyBytes = 0;
}

void WriteQueue::setWake(const std::function<void()> &wake)
{
    for (const Entry &entry : m_entries)
        if (entry.channel)
            entry.channel->setWake(wake);
}

bool WriteQueue::takeFrom(size_t index)
{
    const bool finished = m_entries[index].channel->take(m_entries[index].taken);
    BytePieces pieces;
    pieces.swap(m_entries[index].taken);
    const size_t count = pieces.size();
    if (count > 0) {
        // The sizes are summed before the insert moves the pieces away, and count as ready only
        // once it has succeeded.
        qint64 bytes = 0;
        for (const BytePiece &piece : pieces)
            bytes += piece.size();
        // One insert, all or nothing: should it fail, the pieces wait in the channel's entry.
        try {
            m_entries.insert(m_entries.begin() + qsizetype(index),
                std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
        } catch (...) {
            m_entries[index].taken.swap(pieces);
            throw;
        }
        m_readyBytes += bytes;
    }
    // The insert moved the channel from index to index + count: with 3 pieces put in at 0, it now
    // stands at 3.
    if (finished)
        m_entries.erase(m_entries.begin() + qsizetype(index + count));
    return finished || count > 0;
}

bool WriteQueue::hasReady()
{
    // A channel in front has nothing partly written, so the offset stays 0 as pieces come.
    while (!m_entries.empty() && m_entries.front().channel) {
        // A channel that finished without pieces is gone after this call, and the loop looks at
        // whatever stands next.
        if (!takeFrom(0))
            return false;
    }
    return !m_entries.empty();
}

void WriteQueue::consume(qint64 count)
{
    m_readyBytes -= count;
    // The count may span several pieces: with pieces of 10 and 20 bytes, 4 already sent and a
    // count of 9, the first has 6 left and goes, and the offset into the second becomes 3. A piece
    // sent to its last byte is removed at once.
    while (count > 0) {
        const qint64 left = m_entries.front().piece.size() - m_sentOfFirst;
        if (count < left) {
            m_sentOfFirst += count;
            return;
        }
        count -= left;
        m_entries.pop_front();
        m_sentOfFirst = 0;
    }
}

int WriteQueue::frontSpans(Span *spans, int max) const
{
    int count = 0;
    for (auto it = m_entries.begin(); it != m_entries.end() && count < max; ++it) {
        if (it->channel)
            break;
        const qint64 skip = count == 0 ? m_sentOfFirst : 0;
        spans[count++] = {it->piece.data() + skip, it->piece.size() - skip};
    }
    return count;
}

int WriteQueue::writeTo(qintptr fd, Target target, qint64 budget)
{
    qint64 written = 0;
    // The budget is checked between system calls, not within one, so the total can end above it.
    while (written < budget && hasReady()) {
        Span spans[kVectors];
        const int count = frontSpans(spans, kVectors);
        int error = 0;
        const qint64 n = writeSpans(fd, target, spans, count, error);
        if (n < 0)
            return error;
        if (n == 0)
            return 0;
        consume(n);
        written += n;
    }
    return 0;
}

void WriteQueue::dropUnfinished()
{
    size_t i = 0;
    while (i < m_entries.size()) {
        if (!m_entries[i].channel) {
            ++i;
            continue;
        }
        // What the channel has brought so far comes in front of it; a finished channel leaves
        // the queue and the look goes on behind it.
        const auto channel = m_entries[i].channel;
        takeFrom(i);
        while (i < m_entries.size() && !m_entries[i].channel)
            ++i;
        // The same channel still standing behind its pieces means that it has not finished; the
        // local pointer keeps it alive, so no other channel can match by address.
        if (i == m_entries.size() || m_entries[i].channel != channel)
            continue;
        // Entry i is a channel, so no piece from here on is the partly sent front, and whole sizes
        // are subtracted.
        for (size_t j = i; j < m_entries.size(); ++j) {
            if (m_entries[j].channel)
                m_entries[j].channel->cancel();
            else
                m_readyBytes -= m_entries[j].piece.size();
        }
        m_entries.erase(m_entries.begin() + qsizetype(i), m_entries.end());
        return;
    }
}

void WriteQueue::clear()
{
    for (const Entry &entry : m_entries)
        if (entry.channel)
            entry.channel->cancel();
    m_entries.clear();
    m_sentOfFirst = 0;
    m_readyBytes = 0;
}
