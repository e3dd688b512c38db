#pragma once

#include "net/customwinsocket.h"

#include <QObject>
#include <QString>
#include <functional>

class QHostInfo;

// The TCP client component: one connection to Host and Port, looked up and connected in the
// background. Events come from the event loop, except those that belong to a call: making a
// connected client inactive runs OnDisconnect inside setActive(false); an empty Host runs
// OnError and OnDisconnect inside setActive(true); a failed send runs OnError and
// OnDisconnect inside SendBytes.
class TClientSocket : public QObject
{
    Q_OBJECT

public:
    using NotifyEvent = std::function<void(QObject *Sender, TCustomWinSocket *Socket)>;
    using ErrorEvent = std::function<void(
        QObject *Sender, TCustomWinSocket *Socket, TErrorEvent ErrorEvent, int &ErrorCode)>;

    explicit TClientSocket(QObject *parent = nullptr);
    ~TClientSocket() override;

    QString host() const { return m_host; }
    void setHost(const QString &host) { m_host = host; }
    int port() const { return m_port; }
    // Only the low 16 bits are used.
    void setPort(int port) { m_port = port; }

    // True from OnConnect until OnDisconnect.
    bool isActive() const { return m_socket->isConnected(); }
    // true: starts lookup and connection attempt and returns at once. false: a connected
    // client runs OnDisconnect (peer still known) and closes; an attempt under way is dropped
    // without any event.
    void setActive(bool active);

    // The connection object, the same one every event passes.
    TCustomWinSocket *Socket() const { return m_socket; }

    NotifyEvent OnConnect;
    NotifyEvent OnDisconnect;
    NotifyEvent OnRead;
    ErrorEvent OnError;

private:
    void lookedUp(const QHostInfo &info);
    void lookupFailed();
    void cancelLookup();

    QString m_host;
    int m_port = 0;
    int m_lookupId = -1;
    TCustomWinSocket *m_socket = nullptr;
};
