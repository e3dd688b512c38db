/*
 * Waits in ppoll on the wake-up handle and, if asked, one descriptor, so other threads can end a
 * wait.
 */
#include "io/readerthread.h"

#include <cerrno>
#include <poll.h>

ReaderThread::~ReaderThread()
{
    stop();
    join();
}

ReaderThread::Ready ReaderThread::wait(int fd, short events, const timespec *timeout)
{
    pollfd watched[2] = {{int(m_wake.handle()), POLLIN, 0}, {fd, events, 0}};
    // ppoll reports a hang-up even for events 0, so fd is then left out altogether.
    const nfds_t count = events != 0 ? 2 : 1;
    Ready ready;
    if (::ppoll(watched, count, timeout, nullptr) < 0) {
        if (errno == ENOMEM) {
            // The kernel is short of memory for the wait itself: a pause, then again.
            const timespec pause {0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        } else {
            // An interrupted wait returns an empty Ready, not a failure.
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
    // Errors and hang-ups count as well, not just the events asked for.
    ready.signalled = ready.revents != 0;
    return ready;
}

ReaderThread::Ready ReaderThread::waitForSocket(qintptr socket, bool watch)
{
    return wait(int(socket), watch ? POLLIN : 0, nullptr);
}
