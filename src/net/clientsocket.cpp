/*
 * Takes one socket object through host lookup, connection and teardown, and passes its callbacks
 * on to the handlers set on the component. setActive(true) connects directly when DottedAddress()
 * yields an address, and otherwise starts a lookup whose answer arrives in lookedUp(). At most one
 * lookup is current, named by m_lookupId, with -1 for none.
 */
#include "net/clientsocket.h"

#include "base/eventguard.h"
#include "net/resolver.h"
#include "net/socketcalls.h"

#include <QHostInfo>
#include <utility>

namespace {

// Resolver failures carry the numbers sockets have always shown for them.
constexpr int kHostNotFound = 11001;

} // namespace

TClientSocket::TClientSocket(QObject *parent)
    : QObject(parent)
    , m_socket(new TCustomWinSocket(this))
{
    m_socket->onConnected = [this] {
        if (OnConnect)
            OnConnect(this, m_socket);
    };
    m_socket->onRead = [this] {
        if (OnRead)
            OnRead(this, m_socket);
    };
    m_socket->onEnded = [this] {
        if (OnDisconnect)
            OnDisconnect(this, m_socket);
    };
    m_socket->onError = [this](TErrorEvent kind, int &code) {
        if (OnError)
            OnError(this, m_socket, kind, code);
    };
}

TClientSocket::~TClientSocket()
{
    cancelLookup();
    // The socket object is a child, destroyed by the QObject base only after the handler members
    // are gone, so its callbacks are emptied here and cannot reach them.
    m_socket->onConnected = {};
    m_socket->onRead = {};
    m_socket->onEnded = {};
    m_socket->onError = {};
}

void TClientSocket::setActive(bool active)
{
    if (!active) {
        cancelLookup();
        if (m_socket->isConnected())
            m_socket->disconnectWithEvent();
        else
            m_socket->close();
        return;
    }
    if (m_socket->isConnected())
        return;
    // A new attempt replaces one still under way.
    cancelLookup();
    m_socket->close();
    if (m_host.isEmpty()) {
        lookupFailed();
        return;
    }
    if (const auto address = DottedAddress(m_host)) {
        m_socket->connectToHost(QHostAddress(*address), quint16(m_port));
        return;
    }
    m_lookupId = QHostInfo::lookupHost(m_host, this, &TClientSocket::lookedUp);
}

void TClientSocket::cancelLookup()
{
    if (m_lookupId != -1)
        QHostInfo::abortHostLookup(std::exchange(m_lookupId, -1));
}

void TClientSocket::lookedUp(const QHostInfo &info)
{
    // An answer to a lookup that was cancelled or replaced carries another id and is ignored.
    if (info.lookupId() != m_lookupId)
        return;
    m_lookupId = -1;
    Guarded([&] {
        for (const QHostAddress &address : info.addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                m_socket->connectToHost(address, quint16(m_port));
                return;
            }
        }
        lookupFailed();
    });
}

// Nothing to connect to: the attempt is given up with the disconnect event and no peer.
void TClientSocket::lookupFailed()
{
    // OnError gets the code by reference: a handler that sets it to 0 keeps the exception below
    // from being thrown, which is decided after OnDisconnect has run.
    int code = kHostNotFound;
    if (OnError)
        OnError(this, m_socket, TErrorEvent::eeLookup, code);
    if (OnDisconnect)
        OnDisconnect(this, m_socket);
    if (code != 0)
        throw AsynchronousSocketError(code);
}
