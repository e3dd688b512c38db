#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>

// An eventfd through which one thread wakes another that waits on its descriptor.
class WakeEvent
{
public:
    // Throws std::system_error when the system has no eventfd to give.
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent &) = delete;
    WakeEvent &operator=(const WakeEvent &) = delete;

    int descriptor() const { return m_fd; }
    // Any thread; wake-ups before the next clear() count as one.
    void signal();
    void clear();

private:
    int m_fd = -1;
};

// A thread of its own that reads one descriptor (a tty, a socket) for the window: its body
// waits in wait() until the descriptor is ready, until another thread wakes it (the reader
// queue has room again, there is something to write, it is to stop) or until a time is up.
// The serial worker and the UDP listener are such bodies.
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
        // What the descriptor showed; 0 when it was not watched or not ready.
        short revents = 0;
        // The wait itself failed for good; the body should end.
        bool failed = false;
    };
    // In the thread: waits until fd shows one of events (0: fd is not watched at all, as a
    // hung-up device would show ready for ever), until woken, or until timeout passes (null:
    // no time limit).
    Ready wait(int fd, short events, const timespec *timeout);

private:
    WakeEvent m_wake;
    std::atomic<bool> m_stopping {false};
    std::thread m_thread;
};
