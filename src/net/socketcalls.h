#pragma once

#include "base/exceptions.h"

#include <QString>
#include <QtGlobal>

// The system's socket calls, as the components use them: BSD sockets on Linux, Winsock 2 on
// Windows. A call that fails leaves the system's own error number for lastError() (errno,
// WSAGetLastError()), which the failure texts carry unchanged. Addresses and ports are in host
// order.
using SocketHandle = qintptr;
inline constexpr SocketHandle kNoSocket = -1;

namespace SocketCalls {

int lastError();

// A TCP socket that never blocks, or a UDP socket; neither is inherited by child processes.
SocketHandle openStream();
SocketHandle openDatagram();
void close(SocketHandle socket);
bool setNonBlocking(SocketHandle socket);

// 0 once the attempt is under way (its outcome shows as writability), or the error number.
int startConnect(SocketHandle socket, quint32 address, quint16 port);
// 0, or the error number.
int bind(SocketHandle socket, quint32 address, quint16 port);
int listen(SocketHandle socket, int backlog);
int localPort(SocketHandle socket, quint16 &port);
// A listening port that is its own: free again at once after a close on Linux, and never
// shared with another program's socket on Windows.
void setListenerOptions(SocketHandle socket);
int setBroadcast(SocketHandle socket, bool on);
void setReceiveBuffer(SocketHandle socket, int bytes);
// A waiting connection, non-blocking, or kNoSocket.
SocketHandle accept(SocketHandle listener);

// Bytes read (0: the stream has ended), or -1.
qint64 receive(SocketHandle socket, char *buffer, qint64 size);
// One datagram without waiting: its size, or -1 when none waits or the receive failed.
qint64 receiveDatagram(SocketHandle socket, char *buffer, qint64 size);
// Bytes sent, or -1.
qint64 sendDatagram(
    SocketHandle socket, const char *data, qint64 size, quint32 address, quint16 port);

// Bytes that have arrived and wait to be read; 0 when unknown.
qint64 bytesWaiting(SocketHandle socket);
// Bytes handed to the system that the peer has not acknowledged yet; 0 when unknown.
qint64 bytesUnacknowledged(SocketHandle socket);
// The outcome of a connection attempt: 0, or its error number.
int pendingError(SocketHandle socket);
// The peer's dotted address, or empty.
QString peerOf(SocketHandle socket);

// Kinds of error number.
bool wouldBlock(int error);
bool interrupted(int error);
// Failures that end the stream from the far side; they are the connection's end, not a
// failure of the read that met them.
bool endsStream(int error);
// A client that gave up while it waited to be accepted: the next one can be taken.
bool acceptAgain(int error);
bool addressInUse(int error);
bool messageTooLong(int error);
// The system's own text for an error number, and for a failure of getaddrinfo.
QString errorText(int error);
QString resolverErrorText(int error);

} // namespace SocketCalls

// The failure a socket call reports: "Windows socket error: <text> (<number>), on API '<api>'",
// the text the window shows, with the system's own error number.
ESocketError WindowsSocketError(int number, const char *api);
// The failure of a socket that no call reports at once (an error event nobody handled, an
// accept that the system refused): "Asynchronous socket error <number>".
ESocketError AsynchronousSocketError(int number);
