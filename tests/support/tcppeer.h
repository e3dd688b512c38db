#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QTest>
#include <sys/socket.h>

// Ends a connection with a reset instead of an orderly close: with a zero linger time the
// system drops the connection and sends RST.
inline void resetConnection(QAbstractSocket *socket)
{
    const linger noLinger {1, 0};
    ::setsockopt(
        int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    socket->abort();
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
