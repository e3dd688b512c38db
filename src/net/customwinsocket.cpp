#include "net/customwinsocket.h"

#include "app/failurereport.h"

#include <QPointer>
#include <QTcpSocket>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <utility>

namespace {

// The errno behind a Qt socket error; the socket's text tells apart what Qt folds into one.
int errorNumber(const QTcpSocket *socket)
{
    const auto error = socket->error();
    if (error == QAbstractSocket::NetworkError) {
        const QString text = socket->errorString();
        if (text.contains(QLatin1String("Network unreachable"), Qt::CaseInsensitive))
            return ENETUNREACH;
        if (text.contains(QLatin1String("Host unreachable"), Qt::CaseInsensitive))
            return EHOSTUNREACH;
    }
    return SocketErrorNumber(error);
}

QString dottedIPv4(const QHostAddress &address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : address.toString();
}

constexpr int kLargestTake = 1 << 20;

} // namespace

int SocketErrorNumber(int qtSocketError)
{
    switch (QAbstractSocket::SocketError(qtSocketError)) {
    case QAbstractSocket::ConnectionRefusedError:
        return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
        return ECONNRESET;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    case QAbstractSocket::SocketResourceError:
        return EMFILE;
    case QAbstractSocket::SocketTimeoutError:
        return ETIMEDOUT;
    case QAbstractSocket::NetworkError:
        return ENETDOWN;
    case QAbstractSocket::AddressInUseError:
        return EADDRINUSE;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return EADDRNOTAVAIL;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return EOPNOTSUPP;
    default:
        return EIO;
    }
}

ESocketError WindowsSocketError(int number, const char *api)
{
    return ESocketError(QStringLiteral("Windows socket error: %1 (%2), on API '%3'")
                            .arg(QString::fromLocal8Bit(std::strerror(number)))
                            .arg(number)
                            .arg(QLatin1String(api)));
}

TCustomWinSocket::TCustomWinSocket(QObject *parent)
    : QObject(parent)
{
}

TCustomWinSocket::~TCustomWinSocket()
{
    if (m_socket)
        m_socket->disconnect(this);
}

void TCustomWinSocket::attach(QTcpSocket *socket)
{
    m_socket = socket;
    // A failure raised while an event is delivered goes to the failure report; it never
    // crosses the event loop.
    connect(socket, &QTcpSocket::connected, this, [this] { Guarded([this] { established(); }); });
    connect(socket, &QTcpSocket::readyRead, this, [this] { Guarded([this] { readyRead(); }); });
    connect(
        socket, &QTcpSocket::errorOccurred, this, [this] { Guarded([this] { socketError(); }); });
    connect(socket, &QTcpSocket::disconnected, this,
        [this] { Guarded([this] { socketDisconnected(); }); });
}

void TCustomWinSocket::connectToHost(const QHostAddress &address, quint16 port)
{
    close();
    // Unbuffered reading leaves arrived bytes in the system until they are taken, so that a
    // reset can be told apart from an orderly close, and a read takes everything at once.
    // Unbuffered writing tries the system at once, so a refused send shows inside the call.
    auto *socket = new QTcpSocket(parent() ? parent() : this);
    attach(socket);
    m_inCall = true;
    m_callFailed = false;
    socket->connectToHost(address, port, QIODevice::ReadWrite | QIODevice::Unbuffered);
    m_inCall = false;
    if (m_callFailed) {
        const int number = errorNumber(socket);
        close();
        if (onEnded)
            onEnded();
        throw WindowsSocketError(number, "connect");
    }
}

bool TCustomWinSocket::adopt(qintptr descriptor)
{
    close();
    auto *socket = new QTcpSocket(parent() ? parent() : this);
    // A socket takes its unbuffered way of working only from a connect call, never from a
    // descriptor; an attempt on no host (dropped before it starts) sets it without any
    // network traffic. Accepted connections then read and write as client connections do.
    socket->connectToHost(QString(), 0, QIODevice::ReadWrite | QIODevice::Unbuffered);
    socket->abort();
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState,
            QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        delete socket;
        return false;
    }
    attach(socket);
    m_connected = true;
    m_peer = dottedIPv4(socket->peerAddress());
    return true;
}

void TCustomWinSocket::established()
{
    if (m_inCall) {
        // Connected at once, inside the call that started it: the event still comes from the
        // event loop, as every outcome of an attempt does.
        QMetaObject::invokeMethod(
            this,
            [this, socket = QPointer<QTcpSocket>(m_socket)] {
                if (socket && socket == m_socket && !m_connected
                    && socket->state() == QAbstractSocket::ConnectedState)
                    Guarded([this] {
                        established();
                        // Whatever came while the event waited was not announced.
                        if (m_connected)
                            readyRead();
                    });
            },
            Qt::QueuedConnection);
        return;
    }
    m_connected = true;
    m_peer = dottedIPv4(m_socket->peerAddress());
    if (onConnected)
        onConnected();
}

qint64 TCustomWinSocket::bytesToWrite() const
{
    return m_socket && m_connected ? m_socket->bytesToWrite() : 0;
}

qintptr TCustomWinSocket::descriptor() const
{
    return m_socket ? m_socket->socketDescriptor() : -1;
}

int TCustomWinSocket::SendBytes(QByteArrayView data)
{
    if (!m_connected || data.isEmpty())
        return 0;
    m_inCall = true;
    m_callFailed = false;
    // What the system does not take now stays queued in the socket and goes out as the peer
    // reads: the bytes are never dropped and the window never waits.
    const qint64 written = m_socket->write(data.data(), data.size());
    m_inCall = false;
    if (written < 0 || m_callFailed) {
        fail(TErrorEvent::eeSend, errorNumber(m_socket), true);
        return 0;
    }
    return int(data.size());
}

QByteArray TCustomWinSocket::ReceiveAllBytes()
{
    QByteArray bytes = std::exchange(m_pending, {});
    if (!m_connected)
        return bytes;
    int waiting = 0;
    if (::ioctl(int(m_socket->socketDescriptor()), FIONREAD, &waiting) < 0)
        waiting = 0;
    // A flood can pile up tens of megabytes in the system between two events; taking it in
    // slices keeps each event short so the window stays responsive. The rest stays waiting
    // and is announced again at once.
    waiting = std::min(waiting, kLargestTake);
    if (waiting <= 0) {
        rearmReading();
        bytes += std::exchange(m_pending, {});
        return bytes;
    }
    const qsizetype old = bytes.size();
    bytes.resize(old + waiting);
    m_inCall = true;
    m_callFailed = false;
    // Never more than is waiting: asking beyond it would let the socket run into the end of
    // the stream and close behind our back.
    const qint64 got = m_socket->read(bytes.data() + old, waiting);
    m_inCall = false;
    if (got < 0 || m_callFailed) {
        fail(TErrorEvent::eeReceive, errorNumber(m_socket), true);
        return {};
    }
    bytes.truncate(old + got);
    return bytes;
}

void TCustomWinSocket::rearmReading()
{
    // The socket stops notifying after an event that was not followed by a read. One read of
    // a byte re-arms it; if a byte raced in meanwhile it is kept for the next take. It is
    // only done while the stream is alive, so that the read cannot run into its end.
    char c = 0;
    const int fd = int(m_socket->socketDescriptor());
    const ssize_t peeked = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) {
        // The stream ended since it was last looked at. Nothing is read, so the socket will
        // not notify again: see to the end from the event loop instead.
        QMetaObject::invokeMethod(
            this,
            [this] {
                Guarded([this] {
                    if (m_connected)
                        endIfGone();
                });
            },
            Qt::QueuedConnection);
        return;
    }
    if (!(peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) && peeked != 1)
        return;
    m_inCall = true;
    const qint64 got = m_socket->read(&c, 1);
    m_inCall = false;
    if (got == 1)
        m_pending.append(c);
}

void TCustomWinSocket::readyRead()
{
    if (!m_connected || m_inCall)
        return;
    int waiting = 0;
    if (::ioctl(int(m_socket->socketDescriptor()), FIONREAD, &waiting) < 0)
        waiting = 0;
    if (waiting > 0 || !m_pending.isEmpty()) {
        if (onRead)
            onRead();
        return;
    }
    if (endIfGone())
        return;
    rearmReading();
    // A byte that raced in between the two looks is announced like any other.
    if (!m_pending.isEmpty() && onRead)
        onRead();
}

// Readable with nothing to read: the stream has ended, in an orderly way or with an error.
bool TCustomWinSocket::endIfGone()
{
    const int fd = int(m_socket->socketDescriptor());
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
        // A reset is a failure, not a close: report it, then end the connection all the same,
        // so that nothing keeps showing a link that is gone.
        fail(TErrorEvent::eeDisconnect, error, true);
        return true;
    }
    char c = 0;
    const ssize_t peeked = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) {
        disconnectWithEvent();
        return true;
    }
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fail(TErrorEvent::eeDisconnect, errno, true);
        return true;
    }
    return false;
}

void TCustomWinSocket::socketError()
{
    if (m_inCall) {
        m_callFailed = true;
        return;
    }
    const int number = errorNumber(m_socket);
    if (!m_connected) {
        // The attempt is over; nothing follows the report.
        close();
        fail(TErrorEvent::eeConnect, number, false);
        return;
    }
    // The socket failed on its own, while sending queued bytes: it is gone.
    fail(TErrorEvent::eeDisconnect, number, true);
}

void TCustomWinSocket::socketDisconnected()
{
    if (m_connected)
        disconnectWithEvent();
    else
        close();
}

void TCustomWinSocket::fail(TErrorEvent kind, int code, bool endsConnection)
{
    int errorCode = code;
    if (onError)
        onError(kind, errorCode);
    if (endsConnection && m_connected) {
        if (onEnded)
            onEnded();
        // The connection failed: nothing queued can reach the peer any more.
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
            m_socket->deleteLater();
            m_socket = nullptr;
        }
        m_connected = false;
        m_peer.clear();
        m_pending.clear();
    }
    if (errorCode != 0)
        throw ESocketError(QStringLiteral("Asynchronous socket error %1").arg(errorCode));
}

void TCustomWinSocket::disconnectWithEvent()
{
    if (!m_connected)
        return;
    if (onEnded)
        onEnded();
    close();
}

void TCustomWinSocket::close()
{
    m_connected = false;
    m_peer.clear();
    m_pending.clear();
    QTcpSocket *socket = std::exchange(m_socket, nullptr);
    if (!socket)
        return;
    socket->disconnect(this);
    if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0) {
        // Let what was handed over leave first; the socket goes once it is done.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::errorOccurred, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
        return;
    }
    socket->abort();
    socket->deleteLater();
}
