#pragma once

#include <QObject>

class QSocketNotifier;
class QWinEventNotifier;

// What one thread signals to wake another that waits on it: an eventfd on Linux, an event
// object on Windows. It stays signalled until cleared, and signals before a clear count as one.
class WakeEvent
{
public:
    // Throws std::system_error when the system has none to give.
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent &) = delete;
    WakeEvent &operator=(const WakeEvent &) = delete;

    // The descriptor, or the event's handle, that a wait watches.
    qintptr handle() const { return m_handle; }
    // Any thread.
    void signal();
    void clear();

private:
    qintptr m_handle = -1;
};

// Raises activated() in the owning thread's event loop while the event is signalled and the
// notifier is enabled.
class WakeNotifier : public QObject
{
    Q_OBJECT

public:
    WakeNotifier(const WakeEvent &event, QObject *parent);
    void setEnabled(bool enabled);

signals:
    void activated();

private:
#ifdef _WIN32
    QWinEventNotifier *m_notifier = nullptr;
#else
    QSocketNotifier *m_notifier = nullptr;
#endif
};
