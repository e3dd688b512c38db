/*
 * Wakes a waiting thread through a manual-reset event object, and passes its signalled state to a
 * Qt event loop through a notifier.
 */
#include "io/wakeevent.h"

#include <QWinEventNotifier>
#include <system_error>
#include <windows.h>

WakeEvent::WakeEvent()
    // Manual reset: it stays signalled until cleared, as the eventfd does on Linux.
    : m_handle(qintptr(::CreateEventW(nullptr, TRUE, FALSE, nullptr)))
{
    // CreateEventW reports failure with a null handle, not with the -1 that the field has by
    // default, so zero is the value to test.
    if (m_handle == 0)
        throw std::system_error(int(::GetLastError()), std::system_category());
}

WakeEvent::~WakeEvent()
{
    ::CloseHandle(HANDLE(m_handle));
}

void WakeEvent::signal()
{
    ::SetEvent(HANDLE(m_handle));
}

void WakeEvent::clear()
{
    ::ResetEvent(HANDLE(m_handle));
}

WakeNotifier::WakeNotifier(const WakeEvent &event, QObject *parent)
    : QObject(parent)
    , m_notifier(new QWinEventNotifier(HANDLE(event.handle()), this))
{
    connect(m_notifier, &QWinEventNotifier::activated, this, &WakeNotifier::activated);
}

void WakeNotifier::setEnabled(bool enabled)
{
    m_notifier->setEnabled(enabled);
}
