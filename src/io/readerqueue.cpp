#include "io/readerqueue.h"

#include "base/eventguard.h"
#include "io/memorybudget.h"

#include <QElapsedTimer>
#include <algorithm>
#include <new>

ReaderQueue::ReaderQueue(Consumer consume, QObject *parent)
    : QObject(parent)
    , m_consume(std::move(consume))
    , m_memory([this] { retry(); })
{
    // The notifier stays readable while chunks wait, so a turn that yields is simply taken up
    // again once the events waiting meanwhile have had theirs.
    m_notifier = new WakeNotifier(m_wake, this);
    connect(
        m_notifier, &WakeNotifier::activated, this, [this] { Guarded([this] { deliver(); }); });
}

ReaderQueue::~ReaderQueue()
{
    delete m_notifier;
}

bool ReaderQueue::hasRoom()
{
    std::lock_guard lock(m_mutex);
    const bool room = !m_blocked && m_held < m_limit;
    if (!room)
        m_readerWaits = true;
    return room;
}

bool ReaderQueue::memoryFor(qsizetype bytes)
{
    // The budget is asked for a slice at a time rather than for every datagram.
    if (m_readerAllowance >= bytes) {
        m_readerAllowance -= bytes;
        return true;
    }
    const qsizetype slice = std::max(bytes, kReaderSlice);
    if (MemoryBudget::fits(slice)) {
        m_readerAllowance += slice - bytes;
        return true;
    }
    m_readerAllowance = 0;
    memoryShort();
    return false;
}

void ReaderQueue::memoryShort()
{
    {
        std::lock_guard lock(m_mutex);
        m_readerShort = true;
        m_blocked = true;
        m_readerWaits = true;
        // The window must hear of it even while chunks wait and a wake-up is pending.
        m_wakePending = true;
    }
    m_wake.signal();
}

void ReaderQueue::append(std::deque<QByteArray> &chunks)
{
    if (chunks.empty())
        return;
    size_t moved = 0;
    try {
        std::lock_guard lock(m_mutex);
        for (QByteArray &chunk : chunks) {
            // A failed push leaves the chunk where it was.
            m_chunks.push_back(std::move(chunk));
            m_held += charge(m_chunks.back());
            ++m_appended;
            ++moved;
        }
    } catch (const std::bad_alloc &) {
        chunks.erase(chunks.begin(), chunks.begin() + qsizetype(moved));
        if (moved > 0)
            signal();
        throw;
    }
    chunks.clear();
    signal();
}

void ReaderQueue::append(QByteArray &&chunk)
{
    {
        std::lock_guard lock(m_mutex);
        m_chunks.push_back(std::move(chunk));
        m_held += charge(m_chunks.back());
        ++m_appended;
    }
    signal();
}

void ReaderQueue::signal()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_wakePending)
            return;
        m_wakePending = true;
    }
    m_wake.signal();
}

void ReaderQueue::setLimit(qsizetype bytes)
{
    {
        std::lock_guard lock(m_mutex);
        m_limit = bytes;
    }
    settle();
}

qsizetype ReaderQueue::heldBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

void ReaderQueue::deliver()
{
    if (m_delivering || m_memory.stalled()) {
        // Taken up again when the turn under way ends, or at the retry.
        m_notifier->setEnabled(false);
        return;
    }
    m_delivering = true;
    QElapsedTimer turn;
    turn.start();
    for (;;) {
        QByteArray chunk;
        bool readerShort = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_readerShort) {
                m_readerShort = false;
                readerShort = true;
            } else if (m_chunks.empty()) {
                m_wakePending = false;
                m_wake.clear();
                break;
            } else {
                chunk = m_chunks.front();
            }
        }
        if (readerShort) {
            stall();
            return;
        }
        try {
            if (m_consume)
                m_consume(chunk);
        } catch (const std::bad_alloc &) {
            // The chunk stays first, and nothing more is taken from the system until it has
            // been shown.
            stall();
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_held -= charge(m_chunks.front());
            m_chunks.pop_front();
        }
        if (++m_shown > m_resumeMark)
            m_memory.end();
        if (turn.elapsed() >= kSliceMs)
            break;
    }
    m_delivering = false;
    m_notifier->setEnabled(true);
    settle();
}

void ReaderQueue::stall()
{
    m_delivering = false;
    m_notifier->setEnabled(false);
    {
        std::lock_guard lock(m_mutex);
        m_blocked = true;
    }
    m_memory.fail();
}

void ReaderQueue::settle()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_readerWaits || m_blocked || m_held >= m_limit)
            return;
        m_readerWaits = false;
    }
    if (onRoom)
        onRoom();
}

void ReaderQueue::retry()
{
    if (!m_memory.resume())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_blocked = false;
        // The reader is woken to try again; what it found before does not count.
        m_readerShort = false;
        m_resumeMark = m_appended;
    }
    m_notifier->setEnabled(true);
    settle();
}
