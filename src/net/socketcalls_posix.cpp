/*
 * Carries out the SocketCalls functions with Linux system calls. Addresses and ports arrive in
 * host order, and ipv4 puts them in network order for the call. Failures are told in two ways:
 * calls that yield a handle or a transfer count return -1 and leave errno for lastError, to be
 * read before another call overwrites it, while calls such as bind and startConnect return the
 * error number itself. The functions near the end sort those numbers into kinds or turn them into
 * text.
 */
#include "net/socketcalls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in ipv4(quint32 address, quint16 port)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    return to;
}

int fd(SocketHandle socket)
{
    return int(socket);
}

// 0 for a call that succeeded, else the error number.
int outcome(int rc)
{
    return rc < 0 ? errno : 0;
}

} // namespace

namespace SocketCalls {

int lastError()
{
    return errno;
}

SocketHandle openStream()
{
    // Setting the flags in the creating call leaves no gap in which another thread's fork and exec
    // could inherit the descriptor.
    return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

SocketHandle openDatagram()
{
    // This socket is blocking, unlike the stream one: receiveDatagram asks not to wait call by
    // call, but a send may wait for buffer space.
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void close(SocketHandle socket)
{
    // kNoSocket is passed over, so an owner can close without checking whether it holds a socket.
    if (socket >= 0)
        ::close(fd(socket));
}

bool setNonBlocking(SocketHandle socket)
{
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = ::fcntl(fd(socket), F_GETFL);
    return flags >= 0 && ::fcntl(fd(socket), F_SETFL, flags | O_NONBLOCK) >= 0;
}

int startConnect(SocketHandle socket, quint32 address, quint16 port)
{
    const sockaddr_in remote = ipv4(address, port);
    // EINPROGRESS is the usual answer of a non-blocking socket, and after EINTR the attempt also
    // goes on in the background. Both count as under way; pendingError tells the outcome once the
    // socket is writable.
    if (::connect(fd(socket), reinterpret_cast<const sockaddr *>(&remote), sizeof remote) < 0
        && errno != EINPROGRESS && errno != EINTR)
        return errno;
    return 0;
}

int bind(SocketHandle socket, quint32 address, quint16 port)
{
    // Address 0 stands for all local addresses, and port 0 lets the system choose one, which
    // localPort can then tell.
    const sockaddr_in local = ipv4(address, port);
    return outcome(::bind(fd(socket), reinterpret_cast<const sockaddr *>(&local), sizeof local));
}

int listen(SocketHandle socket, int backlog)
{
    return outcome(::listen(fd(socket), backlog));
}

int localPort(SocketHandle socket, quint16 &port)
{
    sockaddr_in local {};
    socklen_t length = sizeof local;
    // On failure port keeps its old value, so the caller sets a default beforehand, as
    // TServerSocket does with 0.
    if (::getsockname(fd(socket), reinterpret_cast<sockaddr *>(&local), &length) < 0)
        return errno;
    port = ntohs(local.sin_port);
    return 0;
}

void setListenerOptions(SocketHandle socket)
{
    // This takes effect only when set before bind; without it, old connections in TIME_WAIT can
    // make bind fail with EADDRINUSE.
    const int one = 1;
    ::setsockopt(fd(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int setBroadcast(SocketHandle socket, bool on)
{
    const int value = on ? 1 : 0;
    return outcome(::setsockopt(fd(socket), SOL_SOCKET, SO_BROADCAST, &value, sizeof value));
}

void setReceiveBuffer(SocketHandle socket, int bytes)
{
    ::setsockopt(fd(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

SocketHandle accept(SocketHandle listener)
{
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are asked for here.
    return ::accept4(fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

qint64 receive(SocketHandle socket, char *buffer, qint64 size)
{
    // A signal is not retried here: the caller gets -1 and can test the number with interrupted.
    return ::recv(fd(socket), buffer, size_t(size), 0);
}

qint64 receiveDatagram(SocketHandle socket, char *buffer, qint64 size)
{
    // A datagram longer than size is cut to fit and its remainder is lost; the result is then
    // size.
    return ::recv(fd(socket), buffer, size_t(size), MSG_DONTWAIT);
}

qint64 sendDatagram(
    SocketHandle socket, const char *data, qint64 size, quint32 address, quint16 port)
{
    const sockaddr_in to = ipv4(address, port);
    ssize_t sent = 0;
    // An interrupted call has sent nothing, so it is repeated; any other failure goes back as -1.
    do {
        sent = ::sendto(fd(socket), data, size_t(size), 0,
            reinterpret_cast<const sockaddr *>(&to), sizeof to);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

qint64 bytesWaiting(SocketHandle socket)
{
    int waiting = 0;
    return ::ioctl(fd(socket), FIONREAD, &waiting) < 0 ? 0 : waiting;
}

qint64 bytesUnacknowledged(SocketHandle socket)
{
    int unacknowledged = 0;
    return ::ioctl(fd(socket), SIOCOUTQ, &unacknowledged) < 0 ? 0 : unacknowledged;
}

int pendingError(SocketHandle socket)
{
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so the outcome can be fetched once. It is 0 while the
    // attempt still runs, too, and so means success only after the socket has become writable.
    if (::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        return errno;
    return error;
}

QString peerOf(SocketHandle socket)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    // The system knows the peer only while the socket is connected, so this yields an empty text
    // before that and after a reset.
    if (::getpeername(fd(socket), reinterpret_cast<sockaddr *>(&address), &length) < 0
        || address.sin_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool interrupted(int error)
{
    return error == EINTR;
}

bool endsStream(int error)
{
    // A number not listed, such as ECONNREFUSED, counts as a failure of the call and not as the
    // stream's end.
    switch (error) {
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETRESET:
    case EPIPE:
        return true;
    default:
        return false;
    }
}

bool acceptAgain(int error)
{
    return error == EINTR || error == ECONNABORTED || error == EPROTO;
}

bool addressInUse(int error)
{
    return error == EADDRINUSE;
}

bool messageTooLong(int error)
{
    return error == EMSGSIZE;
}

QString errorText(int error)
{
    // The text is copied at once, since a later strerror call may overwrite its buffer.
    return QString::fromLocal8Bit(std::strerror(error));
}

QString resolverErrorText(int error)
{
    return QString::fromLocal8Bit(gai_strerror(error));
}

} // namespace SocketCalls
