#pragma once

// Two connected stream sockets on which a write queue is written out and read back.

#include "io/writequeue.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

// The queue writes to one end, the test reads the other. A small send buffer makes the system
// take a little at a time.
class SocketPair
{
public:
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        m_writer = fds[0];
        m_reader = fds[1];
        const int small = 4096;
        ::setsockopt(m_writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    ~SocketPair()
    {
        if (m_reader >= 0)
            ::close(m_reader);
        if (m_writer >= 0)
            ::close(m_writer);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    bool isValid() const { return m_writer >= 0; }
    int writer() const { return m_writer; }
    // What has arrived at the reading end.
    QByteArray readAll()
    {
        QByteArray got;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(m_reader, buffer, sizeof buffer);
            if (n <= 0)
                return got;
            got.append(buffer, n);
        }
    }

    // Writes the queue out while reading the far end, until the queue is empty, a write fails
    // or 30 s have passed; what arrived. Channels in the queue are waited for.
    QByteArray drain(WriteQueue &queue)
    {
        QByteArray got;
        QDeadlineTimer deadline(30000);
        while (!queue.isEmpty() && !deadline.hasExpired()) {
            if (queue.writeTo(m_writer, WriteQueue::Target::Socket) != 0)
                break;
            got += readAll();
            if (!queue.hasReady())
                QThread::msleep(1);
        }
        return got + readAll();
    }

private:
    int m_writer = -1;
    int m_reader = -1;
};
