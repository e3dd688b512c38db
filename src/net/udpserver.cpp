#include "net/udpserver.h"

#include "base/exceptions.h"
#include "io/readerqueue.h"
#include "net/resolver.h"
#include "net/udplistener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

// Asked of the system for the socket's receive buffer: room for bursts while the listener is
// not scheduled. The system caps it at its own limit, which is fine.
constexpr int kReceiveBufferSize = 4 * 1024 * 1024;

EIdSocketError socketError(int number)
{
    return EIdSocketError(SocketErrorText(number, QString::fromLocal8Bit(std::strerror(number))));
}

bool isLocalhost(const QString &host)
{
    static const QLatin1StringView name("localhost");
    if (host.size() != name.size())
        return false;
    for (qsizetype i = 0; i < host.size(); ++i) {
        char16_t c = host[i].unicode();
        if (c >= u'A' && c <= u'Z')
            c += u'a' - u'A';
        if (c != char16_t(name[i].unicode()))
            return false;
    }
    return true;
}

quint32 resolveHost(const QString &host)
{
    if (isLocalhost(host))
        return INADDR_LOOPBACK;
    if (const auto address = DottedAddress(host))
        return *address;
    return ResolveIPv4(host).toIPv4Address();
}

} // namespace

TIdUDPServer::TIdUDPServer(QObject *parent)
    : QObject(parent)
    , m_queue(new ReaderQueue([this](const QByteArray &datagram) { deliver(datagram); }, this))
{
    m_queue->onRoom = [this] {
        if (m_listener)
            m_listener->wake();
    };
}

TIdUDPServer::~TIdUDPServer()
{
    // The listener goes first: it reads the socket, and it posts deliveries to this object,
    // which die with it, so none can reach the window afterwards.
    m_listener.reset();
    if (m_socket >= 0)
        ::close(m_socket);
}

void TIdUDPServer::SendDatagram(const QString &host, int port, const QByteArray &data)
{
    const quint32 address = resolveHost(host);
    if (!isActive())
        bindSocket();

    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(address);
    ssize_t sent = 0;
    do {
        sent = ::sendto(m_socket, data.constData(), size_t(data.size()), 0,
            reinterpret_cast<const sockaddr *>(&to), sizeof to);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const int error = errno;
        if (error == EMSGSIZE)
            throw EIdSocketError(QStringLiteral("Package Size Too Big."));
        throw socketError(error);
    }
    if (sent != data.size())
        throw EIdSocketError(QStringLiteral("Not all bytes sent."));
}

void TIdUDPServer::bindSocket()
{
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        throw EIdSocketError(QStringLiteral("Cannot allocate socket."));
    try {
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_port = htons(DefaultPort);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(socket, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
            const int error = errno;
            if (error == EADDRINUSE)
                throw EIdSocketError(
                    QStringLiteral("Could not bind socket. Address and port are already in use."));
            throw socketError(error);
        }
        const int off = 0;
        if (::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &off, sizeof off) != 0)
            throw socketError(errno);
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferSize, sizeof kReceiveBufferSize);
        socklen_t length = sizeof local;
        if (::getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0)
            throw socketError(errno);

        m_listener = std::make_unique<UdpListener>(socket, m_queue);
        m_localPort = ntohs(local.sin_port);
    } catch (const std::system_error &e) {
        ::close(socket);
        throw socketError(e.code().value());
    } catch (...) {
        ::close(socket);
        throw;
    }
    m_socket = socket;
}

void TIdUDPServer::deliver(const QByteArray &datagram)
{
    if (!OnUDPRead)
        return;
    try {
        OnUDPRead(this, datagram);
    } catch (const std::bad_alloc &) {
        throw; // the queue keeps the datagram until it can be shown
    } catch (...) {
        // A failing handler must not stop the datagrams after this one.
    }
}
