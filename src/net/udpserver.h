#pragma once

#include "net/socketcalls.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class ReaderQueue;
class UdpListener;

// The UDP component: one IPv4 datagram socket, bound on the wildcard address at a port the
// system chooses by the first send that gets as far as binding, and kept until the component
// is destroyed. A listener thread reads every datagram as it arrives, so that a busy window
// does not make the system drop datagrams, and the component hands them to OnUDPRead on the
// user-interface thread, one at a time and in order of arrival.
class TIdUDPServer : public QObject
{
    Q_OBJECT

public:
    // The local port of the one binding; 0 lets the system choose.
    static constexpr quint16 DefaultPort = 0;
    // The most bytes one IPv4 datagram carries; SendDatagram of more fails as too big.
    static constexpr qsizetype LargestDatagram = 65535 - 20 - 8;

    explicit TIdUDPServer(QObject *parent = nullptr);
    // Stops the listener and closes the socket; no datagram is delivered afterwards.
    ~TIdUDPServer() override;

    // Sends data whole, zero bytes included, as one datagram to host at the low 16 bits of
    // port, from the component's socket, binding it first if it is not yet bound. "LOCALHOST"
    // in any case is 127.0.0.1, a dotted address stands for itself, any other name goes to the
    // system's resolver. Blocks for the lookup and the send. Throws EIdSocketError; a failure
    // before the socket is bound leaves the component unbound.
    void SendDatagram(const QString &host, int port, const QByteArray &data);

    bool isActive() const { return m_socket != kNoSocket; }
    // The port the system chose at binding; 0 while unbound.
    quint16 localPort() const { return m_localPort; }

    // What the listener has read and the window has not taken yet.
    ReaderQueue *receiveQueue() const { return m_queue; }

    // Raised for every received datagram. Failures coming back from it are dropped, except
    // running out of memory: the datagram then waits in the queue (see io/readerqueue.h).
    std::function<void(QObject *Sender, const QByteArray &AData)> OnUDPRead;

private:
    void bindSocket();
    void deliver(const QByteArray &datagram);

    SocketHandle m_socket = kNoSocket;
    quint16 m_localPort = 0;
    ReaderQueue *m_queue = nullptr;
    std::unique_ptr<UdpListener> m_listener;
};
