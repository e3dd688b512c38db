#include "io/readerqueue.h"

#include "base/exceptions.h"
#include "base/eventguard.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <cerrno>
#include <new>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

ReaderQueue::ReaderQueue(Consumer consume, QObject *parent)
    : QObject(parent)
    , m_consume(std::move(consume))
{
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        throw std::system_error(errno, std::generic_category());
    // The notifier stays readable while chunks wait, so a turn that yields is simply taken up
    // again once the events waiting meanwhile have had theirs.
    m_notifier = new QSocketNotifier(m_wakeFd, QSocketNotifier::Read, this);
    connect(
        m_notifier, &QSocketNotifier::activated, this, [this] { Guarded([this] { deliver(); }); });
    m_retryTimer.setInterval(kRetryMs);
    connect(&m_retryTimer, &QTimer::timeout, this, &ReaderQueue::retry);
}

ReaderQueue::~ReaderQueue()
{
    delete m_notifier;
    ::close(m_wakeFd);
}

bool ReaderQueue::hasRoom() const
{
    std::lock_guard lock(m_mutex);
    const bool room = !m_blocked && m_held < m_limit;
    if (!room)
        m_readerWaits = true;
    return room;
}

void ReaderQueue::append(std::deque<QByteArray> &chunks)
{
    if (chunks.empty())
        return;
    {
        std::lock_guard lock(m_mutex);
        for (QByteArray &chunk : chunks) {
            m_held += charge(chunk);
            m_chunks.push_back(std::move(chunk));
        }
    }
    chunks.clear();
    signal();
}

void ReaderQueue::append(QByteArray chunk)
{
    {
        std::lock_guard lock(m_mutex);
        m_held += charge(chunk);
        m_chunks.push_back(std::move(chunk));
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
    ::eventfd_write(m_wakeFd, 1);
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
    if (m_delivering || m_stalled) {
        // Taken up again when the turn under way ends, or at the retry.
        m_notifier->setEnabled(false);
        return;
    }
    m_delivering = true;
    QElapsedTimer turn;
    turn.start();
    for (;;) {
        QByteArray chunk;
        {
            std::lock_guard lock(m_mutex);
            if (m_chunks.empty()) {
                m_wakePending = false;
                eventfd_t ignored;
                ::eventfd_read(m_wakeFd, &ignored);
                break;
            }
            chunk = m_chunks.front();
        }
        try {
            if (m_consume)
                m_consume(chunk);
        } catch (const std::bad_alloc &) {
            // The chunk stays first, and nothing more is taken from the system until it has
            // been shown.
            m_delivering = false;
            m_stalled = true;
            m_notifier->setEnabled(false);
            {
                std::lock_guard lock(m_mutex);
                m_blocked = true;
            }
            m_retryTimer.start();
            if (m_episode)
                return;
            m_episode = true;
            throw EOutOfMemory(QStringLiteral("Out of memory"));
        }
        {
            std::lock_guard lock(m_mutex);
            m_held -= charge(m_chunks.front());
            m_chunks.pop_front();
        }
        if (m_episode) {
            m_episode = false;
            m_retryTimer.stop();
            std::lock_guard lock(m_mutex);
            m_blocked = false;
        }
        if (turn.elapsed() >= kSliceMs)
            break;
    }
    m_delivering = false;
    m_notifier->setEnabled(true);
    settle();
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
    if (!m_stalled)
        return;
    m_stalled = false;
    m_notifier->setEnabled(true);
}
