#pragma once

#include "app/exceptions.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <functional>

class QTcpSocket;

// Kinds of failure a socket component reports through its error event.
enum class TErrorEvent {
    eeGeneral,
    eeSend,
    eeReceive,
    eeConnect,
    eeDisconnect,
    eeAccept,
    eeLookup
};

// One TCP connection, over a QTcpSocket. Nothing here ever waits: bytes handed to SendBytes
// that the system does not take at once stay queued in the socket and leave in order as the
// peer reads; arrived bytes stay in the system until ReceiveAllBytes takes them.
//
// The owning component learns what happens through the on... hooks; they run on the
// user-interface thread, some of them inside the call that causes them (a failed send runs
// onError and then onEnded inside SendBytes).
class TCustomWinSocket : public QObject
{
    Q_OBJECT

public:
    explicit TCustomWinSocket(QObject *parent = nullptr);
    ~TCustomWinSocket() override;

    // Hands all of data to the connection; returns its size, or 0 when not connected (nothing
    // is sent then, nothing reported). A send the system refuses runs onError(eeSend), then
    // the connection's end.
    int SendBytes(QByteArrayView data);
    // The bytes that have arrived and have not been taken yet, at most 1 MiB at a time (more
    // waiting raises the read event again at once); empty when none is waiting or the
    // connection is not established.
    QByteArray ReceiveAllBytes();
    // The remote end's dotted IPv4 address while established (also inside onEnded); empty
    // otherwise.
    QString PeerAddress() const { return m_peer; }

    bool isConnected() const { return m_connected; }
    bool isConnecting() const { return m_socket && !m_connected; }
    // Bytes handed to SendBytes that the system has not taken yet.
    qint64 bytesToWrite() const;
    // The system's socket, -1 when there is none.
    qintptr descriptor() const;

    // Starts a connection attempt without waiting. A connect call that the system refuses at
    // once runs onEnded with no peer and then throws ESocketError (on API 'connect').
    void connectToHost(const QHostAddress &address, quint16 port);
    // Takes over an accepted descriptor as an established connection (no onConnected).
    bool adopt(qintptr descriptor);
    // Ends the attempt or the connection without any event. Bytes still queued leave before
    // the socket closes, unless the connection has failed.
    void close();
    // Runs onEnded while the peer is still known, then closes.
    void disconnectWithEvent();

    std::function<void()> onConnected;
    std::function<void()> onRead;
    std::function<void()> onEnded;
    // Called with the system's error number in code; a code left non-zero afterwards is
    // raised as ESocketError once the failure's consequences have run.
    std::function<void(TErrorEvent kind, int &code)> onError;

private:
    void attach(QTcpSocket *socket);
    void established();
    void readyRead();
    void socketError();
    void socketDisconnected();
    bool endIfGone();
    void rearmReading();
    void fail(TErrorEvent kind, int code, bool endsConnection);

    QTcpSocket *m_socket = nullptr;
    QString m_peer;
    QByteArray m_pending;
    bool m_connected = false;
    // Set while one of our own calls into the socket runs, so that failures it raises are
    // handled by the caller and not twice.
    bool m_inCall = false;
    bool m_callFailed = false;
};

// The system's error number closest to a Qt socket error.
int SocketErrorNumber(int qtSocketError);
// ESocketError "Windows socket error: <text> (<number>), on API '<api>'".
ESocketError WindowsSocketError(int number, const char *api);
