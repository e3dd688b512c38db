/*
 * Holds a link back after a failed allocation and runs its retry every second until resume()
 * succeeds.
 */
#include "io/memoryepisode.h"

#include "base/eventguard.h"
#include "base/exceptions.h"

#include <utility>

MemoryEpisode::MemoryEpisode(std::function<void()> retry, QObject *parent)
    : QObject(parent)
{
    m_retryTimer.setInterval(kRetryMs);
    connect(&m_retryTimer, &QTimer::timeout, this,
        [retry = std::move(retry)] { Guarded([&] { retry(); }); });
}

void MemoryEpisode::fail()
{
    m_stalled = true;
    m_retryTimer.start();
    // m_open outlives resume(), so a retry that fails again stalls without a second throw until
    // end() clears it.
    if (std::exchange(m_open, true))
        return;
    throw EOutOfMemory(QStringLiteral("Out of memory"));
}

bool MemoryEpisode::resume()
{
    if (!m_stalled)
        return false;
    m_stalled = false;
    m_retryTimer.stop();
    return true;
}
