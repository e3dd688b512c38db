#pragma once

#include "io/wakeevent.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>

// A thread of its own that reads one device or socket for the window: its body waits until
// that is ready, until another thread wakes it (the reader queue has room again, there is
// something to write, it is to stop) or until a time is up. The serial worker and the UDP
// listener are such bodies.
class ReaderThread
{
public:
    // Throws std::system_error when the wake-up cannot be set up.
    ReaderThread() = default;
    // Stops the thread and waits for it.
    ~ReaderThread();
    ReaderThread(const ReaderThread &) = delete;
    ReaderThread &operator=(const ReaderThread &) = delete;

    // Runs body in the thread; the body returns once stopping() is true. Throws
    // std::system_error when the thread cannot start.
    void start(std::function<void()> body);
    // Any thread: makes stopping() true and wakes the body; join() waits for it to end.
    void stop();
    void join();
    bool stopping() const { return m_stopping.load(std::memory_order_acquire); }
    // Any thread: makes the wait under way, or the next one, return.
    void wake() { m_wake.signal(); }

    struct Ready
    {
        bool woken = false;
        // The socket (or the handle) waited for is ready.
        bool signalled = false;
        // What the descriptor showed (Linux); 0 when it was not watched or not ready.
        short revents = 0;
        // Of the handles waited for, the one that was signalled, -1 for none (Windows).
        int index = -1;
        // The wait itself failed for good; the body should end.
        bool failed = false;
    };

    // In the thread: waits until the socket has something to read (when watch is true), until
    // woken, or for ever.
    Ready waitForSocket(qintptr socket, bool watch);

#ifdef _WIN32
    // In the thread: waits until one of count event handles is signalled, until woken, or until
    // timeoutMs passes (INFINITE: no limit). At most 8 handles.
    Ready waitFor(void *const *handles, int count, unsigned long timeoutMs);
#else
    // In the thread: waits until fd shows one of events (0: fd is not watched at all, as a
    // hung-up device would show ready for ever), until woken, or until timeout passes (null:
    // no time limit).
    Ready wait(int fd, short events, const timespec *timeout);
#endif

private:
    WakeEvent m_wake;
    std::atomic<bool> m_stopping {false};
    std::thread m_thread;
#ifdef _WIN32
    // Set by the system while the socket waited for has something to read.
    void *m_socketEvent = nullptr;
#endif
};
