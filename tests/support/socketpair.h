#pragma once

// Two connected stream sockets on which a write queue is written out and read back.

#include "io/writequeue.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QThread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

// The queue writes to one end, the test reads the other. A small send buffer makes the system
// take a little at a time.
class SocketPair
{
public:
    SocketPair()
    {
#ifdef _WIN32
        // Windows has no socket pairs: two ends of a connection over the loopback.
        const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        const SOCKET writer = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(writer, reinterpret_cast<sockaddr *>(&address), sizeof address);
        const SOCKET reader = ::accept(listener, nullptr, nullptr);
        ::closesocket(listener);
        if (writer == INVALID_SOCKET || reader == INVALID_SOCKET)
            return;
        u_long on = 1;
        ::ioctlsocket(writer, FIONBIO, &on);
        ::ioctlsocket(reader, FIONBIO, &on);
        m_writer = qintptr(writer);
        m_reader = qintptr(reader);
#else
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        m_writer = fds[0];
        m_reader = fds[1];
#endif
        const int small = 4096;
        ::setsockopt(m_writer, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&small),
            sizeof small);
    }
    ~SocketPair()
    {
        for (const qintptr end : {m_reader, m_writer}) {
            if (end < 0)
                continue;
#ifdef _WIN32
            ::closesocket(SOCKET(end));
#else
            ::close(int(end));
#endif
        }
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    bool isValid() const { return m_writer >= 0; }
    qintptr writer() const { return m_writer; }
    // What has arrived at the reading end.
    QByteArray readAll()
    {
        QByteArray got;
        char buffer[65536];
        for (;;) {
            const auto n = ::recv(m_reader, buffer, sizeof buffer, 0);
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
    qintptr m_writer = -1;
    qintptr m_reader = -1;
};
