#pragma once

#include <QAbstractSocket>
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
