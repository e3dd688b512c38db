/*
 * Passes bytes from take() to m_show; on bad_alloc they wait in m_held until retry() gets them
 * shown, and only then does reading resume.
 */
#include "io/heldreceive.h"

#include <new>
#include <utility>

HeldReceive::HeldReceive(std::function<void(const QByteArray &)> show, std::function<void()> shown,
    std::function<void()> readAgain, QObject *parent)
    : QObject(parent)
    , m_show(std::move(show))
    , m_shown(std::move(shown))
    , m_readAgain(std::move(readAgain))
    , m_memory([this] { retry(); })
{
}

void HeldReceive::receive(const std::function<QByteArray()> &take)
{
    if (m_memory.stalled())
        return;
    QByteArray bytes;
    try {
        bytes = take();
        m_show(bytes);
    } catch (const std::bad_alloc &) {
        // Empty if take() itself threw; retry() then skips m_shown and just reads on.
        m_held = std::move(bytes);
        m_memory.fail();
        return;
    }
    m_memory.end();
    m_shown();
}

void HeldReceive::retry()
{
    if (!m_memory.resume())
        return;
    try {
        m_show(m_held);
    } catch (const std::bad_alloc &) {
        m_memory.fail(); // still short: the next clear or tick tries again, without a report
        return;
    }
    const bool shown = !m_held.isEmpty();
    m_held.clear();
    if (shown)
        m_shown();
    // Last, because reading may lead back into receive(), which can fill m_held anew.
    m_readAgain();
}
