#include "io/readerthread.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

WakeEvent::WakeEvent()
    : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_fd < 0)
        throw std::system_error(errno, std::generic_category());
}

WakeEvent::~WakeEvent()
{
    ::close(m_fd);
}

void WakeEvent::signal()
{
    ::eventfd_write(m_fd, 1);
}

void WakeEvent::clear()
{
    eventfd_t ignored;
    ::eventfd_read(m_fd, &ignored);
}

ReaderThread::~ReaderThread()
{
    stop();
    join();
}

void ReaderThread::start(std::function<void()> body)
{
    m_stopping.store(false, std::memory_order_release);
    m_thread = std::thread(std::move(body));
}

void ReaderThread::stop()
{
    m_stopping.store(true, std::memory_order_release);
    wake();
}

void ReaderThread::join()
{
    if (m_thread.joinable())
        m_thread.join();
}

ReaderThread::Ready ReaderThread::wait(int fd, short events, const timespec *timeout)
{
    pollfd watched[2] = {{m_wake.descriptor(), POLLIN, 0}, {fd, events, 0}};
    const nfds_t count = events != 0 ? 2 : 1;
    Ready ready;
    if (::ppoll(watched, count, timeout, nullptr) < 0) {
        if (errno == ENOMEM) {
            // The kernel is short of memory for the wait itself: a pause, then again.
            const timespec pause {0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        } else {
            ready.failed = errno != EINTR && errno != EAGAIN;
        }
        return ready;
    }
    if (watched[0].revents & POLLIN) {
        m_wake.clear();
        ready.woken = true;
    }
    if (count == 2)
        ready.revents = watched[1].revents;
    return ready;
}
