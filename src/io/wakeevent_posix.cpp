/*
 * Wakes a waiting thread through an eventfd counter: signalling adds to it, which makes the
 * descriptor readable, and clearing reads it back to zero.
 */
#include "io/wakeevent.h"

#include <QSocketNotifier>
#include <cerrno>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

WakeEvent::WakeEvent()
    : m_handle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_handle < 0)
        throw std::system_error(errno, std::generic_category());
}

WakeEvent::~WakeEvent()
{
    ::close(int(m_handle));
}

void WakeEvent::signal()
{
    ::eventfd_write(int(m_handle), 1);
}

// One read takes the whole counter, so three signals before it are undone together; with nothing
// signalled the non-blocking read returns at once.
void WakeEvent::clear()
{
    eventfd_t ignored;
    ::eventfd_read(int(m_handle), &ignored);
}

WakeNotifier::WakeNotifier(const WakeEvent &event, QObject *parent)
    : QObject(parent)
    , m_notifier(new QSocketNotifier(event.handle(), QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &WakeNotifier::activated);
}

void WakeNotifier::setEnabled(bool enabled)
{
    m_notifier->setEnabled(enabled);
}
