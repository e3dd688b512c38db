#pragma once

#include "net/customwinsocket.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <functional>

class QSocketNotifier;

// The TCP server component: listens on all local IPv4 addresses and keeps the accepted connections
// in the order of acceptance. Events come from the event loop; a failed send runs OnClientError and
// OnClientDisconnect inside SendBytes.
class TServerSocket : public QObject
{
    Q_OBJECT

public:
    using NotifyEvent = std::function<void(QObject *Sender, TCustomWinSocket *Socket)>;
    using ErrorEvent = std::function<void(
        QObject *Sender, TCustomWinSocket *Socket, TErrorEvent ErrorEvent, int &ErrorCode)>;

    // Pending connections the system holds for us. A short queue of 5 makes the system drop
    // the handshakes of a burst of clients: with SYN cookies they even believe they are
    // connected and send, while the server does not see them for minutes. The system's own
    // maximum keeps every client of a burst: Linux caps the request at its own limit
    // (somaxconn, 4096 by default), and Windows takes this as "as long as the system allows".
    static constexpr int kListenQueue = 0x7fffffff;

    explicit TServerSocket(QObject *parent = nullptr);
    ~TServerSocket() override;

    int port() const { return m_port; }
    // Only the low 16 bits are used.
    void setPort(int port) { m_port = port; }
    // The port the server listens on (the system's choice for port 0); 0 when not listening.
    quint16 listeningPort() const;

    bool isActive() const;
    // true: binds and listens before returning; a failure throws ESocketError "Windows socket
    // error: ..." (on API 'socket', 'bind' or 'listen') and leaves the server inactive.
    // false: closes every connection without any client event, then stops listening.
    void setActive(bool active);

    // The listed connections. A connection that ends is still listed while its
    // OnClientDisconnect runs and leaves the list right after.
    int ActiveConnections() const { return int(m_connections.size()); }
    // Throws EListError "List index out of bounds (<index>)" outside the list.
    TCustomWinSocket *ConnectionAt(int index) const;

    NotifyEvent OnClientConnect;
    NotifyEvent OnClientDisconnect;
    NotifyEvent OnClientRead;
    ErrorEvent OnClientError;

private:
    void acceptWaiting();
    // False when there was no memory to take the client: accepting rests then.
    bool accepted(qintptr descriptor);
    void acceptFailed(int systemError);
    bool restAccepting();
    void ended(TCustomWinSocket *connection);
    void resumeAccepting();

    SocketHandle m_listenFd = kNoSocket;
    quint16 m_listeningPort = 0;
    QSocketNotifier *m_notifier = nullptr;
    QList<TCustomWinSocket *> m_connections;
    QTimer m_retryAccept;
    int m_port = 0;
    // One report per run of failed accepts; a successful accept ends the run.
    bool m_acceptFailureReported = false;
};
