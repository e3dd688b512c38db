#include "io/piecechannel.h"

bool PieceChannel::put(BytePiece piece)
{
    std::lock_guard lock(m_mutex);
    if (m_cancelled)
        return false;
    m_ready.push_back(std::move(piece));
    // Under the lock, so that a link that cancels knows no wake runs after it.
    if (m_wake)
        m_wake();
    return true;
}

void PieceChannel::finish()
{
    std::lock_guard lock(m_mutex);
    m_finished = true;
    if (m_wake && !m_cancelled)
        m_wake();
}

bool PieceChannel::take(BytePieces &out)
{
    std::lock_guard lock(m_mutex);
    // Room first, so that a failure to allocate leaves every piece where it was.
    if (out.empty()) {
        out.swap(m_ready);
    } else {
        out.reserve(out.size() + m_ready.size());
        for (BytePiece &piece : m_ready)
            out.push_back(std::move(piece));
        m_ready.clear();
    }
    return m_finished;
}

void PieceChannel::setWake(std::function<void()> wake)
{
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
}

void PieceChannel::cancel()
{
    BytePieces dropped;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_wake = nullptr;
        dropped.swap(m_ready);
    }
}
