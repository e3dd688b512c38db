#include "net/serversocket.h"

#include "base/eventguard.h"
#include "base/exceptions.h"
#include "net/socketcalls.h"

#include <QSocketNotifier>
#include <utility>

namespace {

// How long accepting rests after the system refused to accept (no descriptors left, ...),
// unless a connection ends first and frees one.
constexpr int kAcceptRetryMs = 1000;

// Connections taken per pass of the event loop. A burst of hundreds of clients is accepted
// over several passes, so that the window paints and answers in between.
constexpr int kAcceptsPerPass = 16;

} // namespace

TServerSocket::TServerSocket(QObject *parent)
    : QObject(parent)
{
    m_retryAccept.setSingleShot(true);
    m_retryAccept.setInterval(kAcceptRetryMs);
    connect(&m_retryAccept, &QTimer::timeout, this, &TServerSocket::resumeAccepting);
}

TServerSocket::~TServerSocket()
{
    for (TCustomWinSocket *connection : std::exchange(m_connections, {})) {
        connection->onEnded = {};
        connection->onError = {};
        connection->onRead = {};
    }
    delete m_notifier;
    SocketCalls::close(m_listenFd);
}

bool TServerSocket::isActive() const
{
    return m_listenFd != kNoSocket;
}

quint16 TServerSocket::listeningPort() const
{
    return isActive() ? m_listeningPort : 0;
}

void TServerSocket::setActive(bool active)
{
    if (!active) {
        m_retryAccept.stop();
        // Without any client event: stopping is not a client leaving.
        for (TCustomWinSocket *connection : std::exchange(m_connections, {})) {
            connection->onEnded = {};
            connection->onError = {};
            connection->onRead = {};
            connection->close();
            connection->deleteLater();
        }
        delete m_notifier;
        m_notifier = nullptr;
        SocketCalls::close(std::exchange(m_listenFd, kNoSocket));
        return;
    }
    if (isActive())
        setActive(false);

    // The socket is made here rather than by the server class, so that a failure tells which
    // call failed and with which system error.
    const SocketHandle fd = SocketCalls::openStream();
    if (fd == kNoSocket)
        throw WindowsSocketError(SocketCalls::lastError(), "socket");
    SocketCalls::setListenerOptions(fd);
    if (const int error = SocketCalls::bind(fd, 0, quint16(m_port))) {
        SocketCalls::close(fd);
        throw WindowsSocketError(error, "bind");
    }
    if (const int error = SocketCalls::listen(fd, kListenQueue)) {
        SocketCalls::close(fd);
        throw WindowsSocketError(error, "listen");
    }
    m_listeningPort = 0;
    SocketCalls::localPort(fd, m_listeningPort);
    m_listenFd = fd;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TServerSocket::acceptWaiting);
    m_acceptFailureReported = false;
}

TCustomWinSocket *TServerSocket::ConnectionAt(int index) const
{
    if (index < 0 || index >= m_connections.size())
        throw EListError(QStringLiteral("List index out of bounds (%1)").arg(index));
    return m_connections.at(index);
}

bool TServerSocket::accepted(qintptr descriptor)
{
    TCustomWinSocket *connection = nullptr;
    try {
        try {
            connection = new TCustomWinSocket(this);
        } catch (const std::bad_alloc &) {
            SocketCalls::close(descriptor);
            throw;
        }
        // The connection holds the descriptor from here on; deleting it closes it.
        if (!connection->adopt(descriptor)) {
            delete connection;
            return true;
        }
        connection->onRead = [this, connection] {
            if (OnClientRead)
                OnClientRead(this, connection);
        };
        connection->onError = [this, connection](TErrorEvent kind, int &code) {
            if (OnClientError)
                OnClientError(this, connection, kind, code);
        };
        connection->onEnded = [this, connection] { ended(connection); };
        m_connections.append(connection);
    } catch (const std::bad_alloc &) {
        // No memory to take the client: it is let go, and accepting rests as after any
        // refusal, so that the failure never crosses the event loop.
        delete connection;
        if (restAccepting())
            Guarded([] { throw EOutOfMemory(QStringLiteral("Out of memory")); });
        return false;
    }
    m_acceptFailureReported = false;
    Guarded([&] {
        if (OnClientConnect)
            OnClientConnect(this, connection);
    });
    return true;
}

void TServerSocket::ended(TCustomWinSocket *connection)
{
    if (!m_connections.contains(connection))
        return;
    if (OnClientDisconnect)
        OnClientDisconnect(this, connection);
    // The handler may have stopped the server, which already let go of every connection.
    if (m_connections.removeOne(connection))
        connection->deleteLater();
    // A descriptor has come free: accepting may work again.
    resumeAccepting();
}

void TServerSocket::acceptWaiting()
{
    for (int i = 0; i < kAcceptsPerPass && isActive(); ++i) {
        const SocketHandle descriptor = SocketCalls::accept(m_listenFd);
        if (descriptor != kNoSocket) {
            // Without memory to take it, the rest wait in the system's queue.
            if (!accepted(descriptor))
                return;
            continue;
        }
        const int error = SocketCalls::lastError();
        if (SocketCalls::wouldBlock(error))
            return;
        // A client that gave up while waiting in the queue: take the next one.
        if (SocketCalls::acceptAgain(error))
            continue;
        acceptFailed(error);
        return;
    }
}

void TServerSocket::acceptFailed(int systemError)
{
    if (restAccepting()) {
        Guarded([systemError] { throw AsynchronousSocketError(systemError); });
    }
}

bool TServerSocket::restAccepting()
{
    // Accepting rests until a connection ends or a while has passed, so that a lasting
    // shortage does not spin. The failure is reported once until a client is taken again.
    m_notifier->setEnabled(false);
    m_retryAccept.start();
    return !std::exchange(m_acceptFailureReported, true);
}

void TServerSocket::resumeAccepting()
{
    m_retryAccept.stop();
    if (m_notifier)
        m_notifier->setEnabled(true);
}
