/*
 * Wraps the Winsock calls for IPv4 TCP and UDP sockets behind plain functions that take
 * SocketHandle values and host-order addresses and ports. The anonymous namespace converts between
 * the two worlds: handles, socket addresses and return codes. Failures come back as a Winsock
 * error number with 0 for success, or as a marker such as kNoSocket or -1, after which lastError()
 * must be asked on the same thread before another Winsock call. The predicates near the end sort
 * those numbers, so that callers need no Winsock constants.
 */
#include "net/socketcalls.h"

#include "base/systemtext.h"

#include <algorithm>
#include <climits>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

namespace {

// Winsock serves a process only after WSAStartup; it is asked once, before the first socket or
// name look-up, and the program keeps it to the end.
struct WinsockStarted
{
    WinsockStarted()
    {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
};
// Constructed during static initialisation. The order between source files is not fixed, so a
// static object elsewhere must not open sockets in its constructor.
const WinsockStarted g_started;

SOCKET handle(SocketHandle socket)
{
    return SOCKET(socket);
}

// Takes both values in host byte order and swaps them here, once: 0x7f000001 becomes 127.0.0.1.
// Address 0 is the wildcard for bind.
sockaddr_in ipv4(quint32 address, quint16 port)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    return to;
}

// The argument must be the Winsock call itself, so that nothing runs between its failure and the
// reading of the thread's last error.
int outcome(int rc)
{
    return rc == SOCKET_ERROR ? ::WSAGetLastError() : 0;
}

SocketHandle opened(SOCKET socket)
{
    return socket == INVALID_SOCKET ? kNoSocket : SocketHandle(socket);
}

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef SIO_TCP_INFO
#define SIO_TCP_INFO _WSAIORW(IOC_VENDOR, 39)
#endif

// TCP_INFO_v0 (Windows 10 1703 on), which older headers do not declare.
struct TcpInfo0
{
    // Order and types must stay as they are: the system fills this memory by offset, so a changed
    // field would shift bytesInFlight, the one value read here.
    int state;
    ULONG mss;
    ULONG64 connectionTimeMs;
    BOOLEAN timestampsEnabled;
    ULONG rttUs;
    ULONG minRttUs;
    ULONG bytesInFlight;
    ULONG cwnd;
    ULONG sndWnd;
    ULONG rcvWnd;
    ULONG rcvBuf;
    ULONG64 bytesOut;
    ULONG64 bytesIn;
    ULONG bytesReordered;
    ULONG bytesRetrans;
    ULONG fastRetrans;
    ULONG dupAcksIn;
    ULONG timeoutEpisodes;
    UCHAR synRetrans;
};

} // namespace

namespace SocketCalls {

int lastError()
{
    return ::WSAGetLastError();
}

SocketHandle openStream()
{
    const SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET)
        return kNoSocket;
    if (!setNonBlocking(SocketHandle(socket))) {
        // closesocket may replace the thread's last error, so the reason for the failure is kept
        // across it for the caller's lastError().
        const int error = ::WSAGetLastError();
        ::closesocket(socket);
        ::WSASetLastError(error);
        return kNoSocket;
    }
    return SocketHandle(socket);
}

// Unlike openStream(), this leaves the socket blocking; it becomes non-blocking once an event
// selection is set on it.
SocketHandle openDatagram()
{
    const SOCKET socket = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET)
        return kNoSocket;
    // A datagram sent to a port where nothing listens would otherwise make the next receive
    // fail with a reset, which is not about any datagram received.
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(socket, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
        nullptr, nullptr);
    return SocketHandle(socket);
}

void close(SocketHandle socket)
{
    if (socket != kNoSocket)
        ::closesocket(handle(socket));
}

bool setNonBlocking(SocketHandle socket)
{
    u_long on = 1;
    return ::ioctlsocket(handle(socket), FIONBIO, &on) == 0;
}

// Returns 0 both when connected and when the attempt is still under way, so 0 does not mean a
// usable connection. How the attempt ended is learned later, from pendingError() once the socket
// signals.
int startConnect(SocketHandle socket, quint32 address, quint16 port)
{
    const sockaddr_in remote = ipv4(address, port);
    if (::connect(handle(socket), reinterpret_cast<const sockaddr *>(&remote), sizeof remote)
        == SOCKET_ERROR) {
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS && error != WSAEINTR)
            return error;
    }
    return 0;
}

int bind(SocketHandle socket, quint32 address, quint16 port)
{
    const sockaddr_in local = ipv4(address, port);
    return outcome(
        ::bind(handle(socket), reinterpret_cast<const sockaddr *>(&local), sizeof local));
}

int listen(SocketHandle socket, int backlog)
{
    return outcome(::listen(handle(socket), backlog));
}

// After a bind to port 0 this tells which port the system chose. On failure port is left
// untouched.
int localPort(SocketHandle socket, quint16 &port)
{
    sockaddr_in local {};
    int length = sizeof local;
    if (::getsockname(handle(socket), reinterpret_cast<sockaddr *>(&local), &length)
        == SOCKET_ERROR)
        return ::WSAGetLastError();
    port = ntohs(local.sin_port);
    return 0;
}

// Has to be called before bind(), since the option governs the binding itself.
void setListenerOptions(SocketHandle socket)
{
    // SO_REUSEADDR would let another program bind the same port and take its clients; a port
    // in TIME_WAIT binds again on Windows without it.
    const BOOL on = TRUE;
    ::setsockopt(handle(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
        reinterpret_cast<const char *>(&on), sizeof on);
}

int setBroadcast(SocketHandle socket, bool on)
{
    const BOOL value = on ? TRUE : FALSE;
    return outcome(::setsockopt(handle(socket), SOL_SOCKET, SO_BROADCAST,
        reinterpret_cast<const char *>(&value), sizeof value));
}

void setReceiveBuffer(SocketHandle socket, int bytes)
{
    ::setsockopt(handle(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes),
        sizeof bytes);
}

SocketHandle accept(SocketHandle listener)
{
    const SocketHandle socket = opened(::accept(handle(listener), nullptr, nullptr));
    if (socket != kNoSocket) {
        // Accepted sockets take over the listener's properties, not inheritance though.
        ::SetHandleInformation(HANDLE(socket), HANDLE_FLAG_INHERIT, 0);
        setNonBlocking(socket);
    }
    return socket;
}

qint64 receive(SocketHandle socket, char *buffer, qint64 size)
{
    // The length is capped before the cast: 3 GiB (3221225472) would otherwise turn into a
    // negative int. A result of 0 means the peer closed its side in order, while -1 also covers
    // having nothing to read yet.
    const int n = ::recv(handle(socket), buffer, int(std::min<qint64>(size, INT_MAX)), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// Here 0 is an empty datagram, not an end, so callers must test for less than 0.
qint64 receiveDatagram(SocketHandle socket, char *buffer, qint64 size)
{
    // The listener's event selection keeps the socket non-blocking.
    const int n = ::recv(handle(socket), buffer, int(std::min<qint64>(size, INT_MAX)), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

qint64 sendDatagram(
    SocketHandle socket, const char *data, qint64 size, quint32 address, quint16 port)
{
    const sockaddr_in to = ipv4(address, port);
    // The socket does not block once the listener watches it; a full send buffer is waited
    // out for a while, as a blocking send would.
    for (int attempt = 0;; ++attempt) {
        const int sent = ::sendto(handle(socket), data, int(std::min<qint64>(size, INT_MAX)), 0,
            reinterpret_cast<const sockaddr *>(&to), sizeof to);
        if (sent != SOCKET_ERROR)
            return sent;
        // Attempts 0 to 49 each wait up to 100 ms, so a buffer that stays full gives up after
        // about 5 seconds. The last error is then still WSAEWOULDBLOCK.
        if (::WSAGetLastError() != WSAEWOULDBLOCK || attempt == 50)
            return -1;
        // Built anew in each round, because select overwrites the set with its result.
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(handle(socket), &writable);
        timeval wait {0, 100 * 1000};
        ::select(0, nullptr, &writable, nullptr, &wait);
    }
}

qint64 bytesWaiting(SocketHandle socket)
{
    u_long waiting = 0;
    return ::ioctlsocket(handle(socket), FIONREAD, &waiting) == 0 ? qint64(waiting) : 0;
}

// Bytes sent that the peer has not acknowledged yet. Where the system does not know the query the
// answer is 0, the same as for nothing in flight.
qint64 bytesUnacknowledged(SocketHandle socket)
{
    // Version 0 asks for the layout that TcpInfo0 mirrors; the two must change together.
    DWORD version = 0;
    TcpInfo0 info {};
    DWORD returned = 0;
    if (::WSAIoctl(handle(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info,
            &returned, nullptr, nullptr)
        != 0)
        return 0;
    return info.bytesInFlight;
}

// Reading SO_ERROR also clears it, so a second call may return 0. If the query itself fails, that
// error is returned instead.
int pendingError(SocketHandle socket)
{
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
            &length)
        == SOCKET_ERROR)
        return ::WSAGetLastError();
    return error;
}

// Gives the dotted address without the port, or an empty string when the socket has no IPv4 peer.
QString peerOf(SocketHandle socket)
{
    sockaddr_in address {};
    int length = sizeof address;
    if (::getpeername(handle(socket), reinterpret_cast<sockaddr *>(&address), &length)
            == SOCKET_ERROR
        || address.sin_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

bool wouldBlock(int error)
{
    return error == WSAEWOULDBLOCK;
}

bool interrupted(int error)
{
    return error == WSAEINTR;
}

// Errors after which the connection is finished. WSAEWOULDBLOCK and WSAEINTR fall to the default,
// as the stream can still be used after them.
bool endsStream(int error)
{
    switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAETIMEDOUT:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAENETRESET:
    case WSAESHUTDOWN:
        return true;
    default:
        return false;
    }
}

// These concern one call or one client that left before it was accepted; the listener itself can
// go on accepting.
bool acceptAgain(int error)
{
    return error == WSAEINTR || error == WSAECONNRESET || error == WSAECONNABORTED;
}

bool addressInUse(int error)
{
    return error == WSAEADDRINUSE;
}

bool messageTooLong(int error)
{
    return error == WSAEMSGSIZE;
}

QString errorText(int error)
{
    return systemErrorText(DWORD(error));
}

QString resolverErrorText(int error)
{
    // getaddrinfo fails with Winsock's own numbers.
    return errorText(error);
}

} // namespace SocketCalls
