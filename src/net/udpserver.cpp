#include "net/udpserver.h"

#include "base/exceptions.h"
#include "io/readerqueue.h"
#include "net/resolver.h"
#include "net/udplistener.h"

#include "net/socketcalls.h"

#include <system_error>

namespace {

// Asked of the system for the socket's receive buffer: room for bursts while the listener is
// not scheduled. The system caps it at its own limit, which is fine.
constexpr int kReceiveBufferSize = 4 * 1024 * 1024;

EIdSocketError socketError(int number)
{
    return EIdSocketError(SocketErrorText(number, SocketCalls::errorText(number)));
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
        return 0x7f000001;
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
    SocketCalls::close(m_socket);
}

void TIdUDPServer::SendDatagram(const QString &host, int port, const QByteArray &data)
{
    const quint32 address = resolveHost(host);
    if (!isActive())
        bindSocket();

    const qint64 sent
        = SocketCalls::sendDatagram(m_socket, data.constData(), data.size(), address, quint16(port));
    if (sent < 0) {
        const int error = SocketCalls::lastError();
        if (SocketCalls::messageTooLong(error))
            throw EIdSocketError(QStringLiteral("Package Size Too Big."));
        throw socketError(error);
    }
    if (sent != data.size())
        throw EIdSocketError(QStringLiteral("Not all bytes sent."));
}

void TIdUDPServer::bindSocket()
{
    const SocketHandle socket = SocketCalls::openDatagram();
    if (socket == kNoSocket)
        throw EIdSocketError(QStringLiteral("Cannot allocate socket."));
    try {
        if (const int error = SocketCalls::bind(socket, 0, DefaultPort)) {
            if (SocketCalls::addressInUse(error))
                throw EIdSocketError(
                    QStringLiteral("Could not bind socket. Address and port are already in use."));
            throw socketError(error);
        }
        if (const int error = SocketCalls::setBroadcast(socket, false))
            throw socketError(error);
        SocketCalls::setReceiveBuffer(socket, kReceiveBufferSize);
        quint16 port = 0;
        if (const int error = SocketCalls::localPort(socket, port))
            throw socketError(error);

        m_listener = std::make_unique<UdpListener>(socket, m_queue);
        m_localPort = port;
    } catch (const std::system_error &e) {
        SocketCalls::close(socket);
        throw socketError(e.code().value());
    } catch (...) {
        SocketCalls::close(socket);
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
