#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QTest>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

// Ends a connection with a reset instead of an orderly close: with a zero linger time the
// system drops the connection and sends RST.
inline void resetConnection(QAbstractSocket *socket)
{
    const linger noLinger {1, 0};
    ::setsockopt(socket->socketDescriptor(), SOL_SOCKET, SO_LINGER,
        reinterpret_cast<const char *>(&noLinger), sizeof noLinger);
    socket->abort();
}

// Whether the system's socket has something to read (or has ended) within ms milliseconds.
inline bool waitReadable(qintptr socket, int ms)
{
#ifdef _WIN32
    WSAPOLLFD fd {SOCKET(socket), POLLRDNORM, 0};
    return ::WSAPoll(&fd, 1, ms) == 1;
#else
    pollfd fd {int(socket), POLLIN, 0};
    return ::poll(&fd, 1, ms) == 1;
#endif
}

// What the peer reads until size bytes are in, or 30 s have passed.
inline QByteArray readFromPeer(QAbstractSocket *peer, qsizetype size)
{
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            got += peer->readAll();
            return got.size() >= size;
        },
        30000);
    return got;
}

// A blocking client socket of the system's own, made without Qt, so that nothing of Qt's
// allocates for it: connected to 127.0.0.1:port, its reads giving up after 10 s.
inline qintptr connectRawClient(quint16 port)
{
    const auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
    const DWORD wait = 10000;
#else
    const timeval wait {10, 0};
#endif
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&wait), sizeof wait);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    return qintptr(fd);
}

// One byte read from a raw socket: 1, 0 at the end of the stream, -1 on a failure.
inline int receiveRawByte(qintptr socket)
{
    char byte = 0;
    return int(::recv(socket, &byte, 1, 0));
}

inline void closeRaw(qintptr socket)
{
#ifdef _WIN32
    ::closesocket(SOCKET(socket));
#else
    ::close(int(socket));
#endif
}
