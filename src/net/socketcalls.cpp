#include "net/socketcalls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool endsStream(int error)
{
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

QString peerOf(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) < 0
        || address.sin_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

ESocketError WindowsSocketError(int number, const char *api)
{
    return ESocketError(QStringLiteral("Windows socket error: %1 (%2), on API '%3'")
                            .arg(QString::fromLocal8Bit(std::strerror(number)))
                            .arg(number)
                            .arg(QLatin1String(api)));
}

ESocketError AsynchronousSocketError(int number)
{
    return ESocketError(QStringLiteral("Asynchronous socket error %1").arg(number));
}
