#pragma once

#include "base/exceptions.h"
#include "io/writequeue.h"
#include "net/socketcalls.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <functional>

class QSocketNotifier;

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

// One TCP connection on its own non-blocking IPv4 socket, watched by a read and a write
// notifier. Nothing here ever waits: bytes handed to SendBytes that the system does not take at
// once stay queued here, shared and not copied, and leave in order as the peer reads (what a
// converter thread still produces leaves as it comes); arrived bytes stay in the system until
// ReceiveAllBytes takes them.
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

    // Hands all of data to the connection, behind what is still queued; false when not
    // connected or data is empty (nothing is sent then, nothing reported). With nothing queued
    // before it, its first bytes are written at once, inside the call: a send the system
    // refuses runs onError(eeSend), then the connection's end.
    bool SendBytes(WriteQueue data);
    // The same for a copy of these bytes; returns their count, or 0 when nothing is sent.
    int SendBytes(QByteArrayView data);
    // The bytes that have arrived and have not been taken yet, at most 1 MiB at a time (more
    // waiting raises the read event again at once); empty when none is waiting or the
    // connection is not established. A read event is raised again only once this has been
    // called since the last one. Its buffer is allocated, within the memory budget (see
    // io/memorybudget.h), before anything is taken from the system, so that std::bad_alloc
    // leaves every byte there.
    QByteArray ReceiveAllBytes();
    // The remote end's dotted IPv4 address while established (also inside onEnded); empty
    // otherwise.
    QString PeerAddress() const { return m_peer; }

    // Where the socket stands: without a connection, while an attempt runs, established. A
    // connection closed with bytes still queued hands them and its socket over to a tail of
    // its own (see close()), so the socket is free for the next attempt at once.
    enum class State { Unconnected, Connecting, Connected };
    State state() const { return m_state; }
    bool isConnected() const { return m_state == State::Connected; }
    bool isConnecting() const { return m_state == State::Connecting; }
    // Bytes handed to SendBytes that the system has not taken yet, as far as they are made.
    qint64 bytesToWrite() const { return m_queue.readyBytes(); }
    // The system's socket, kNoSocket when there is none.
    SocketHandle descriptor() const { return m_fd; }

    // Starts a connection attempt without waiting. A connect call that the system refuses at
    // once runs onEnded with no peer and then throws ESocketError (on API 'connect').
    void connectToHost(const QHostAddress &address, quint16 port);
    // Takes over an accepted descriptor as an established connection (no onConnected). The
    // descriptor is the socket's even when this fails or throws: it is closed then.
    bool adopt(qintptr descriptor);
    // Ends the attempt or the connection without any event. Bytes still queued leave before
    // the socket closes, unless the connection fails or the peer takes none of them for 30 s;
    // of a send still being converted, only what is converted by then.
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
    void watch(SocketHandle fd);
    void established();
    // Looks at the outcome of the attempt under way: established, failed, or not yet.
    void attemptEnded();
    void readable();
    void announceRead();
    void writable();
    void updateNotifiers();
    // Gives up the descriptor at once; what is still queued is lost.
    void abandon();
    void releaseNotifiers();
    void fail(TErrorEvent kind, int code, bool endsConnection);

    SocketHandle m_fd = kNoSocket;
    State m_state = State::Unconnected;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QString m_peer;
    // Inside onRead; and whether it took anything. A read event that nobody took up leaves the
    // connection unanswered: no further read event until ReceiveAllBytes is called.
    bool m_announcing = false;
    bool m_taken = false;
    bool m_unanswered = false;
    // A byte taken while telling the end of the stream from a spurious wake.
    QByteArray m_pending;
    // A failure of the stream met while taking bytes; it is reported once those are shown.
    int m_streamError = 0;
    WriteQueue m_queue;
};

// Hooks for tests only: the program never sets them, and while they are not set they change
// nothing.
namespace TestHooks {

// How long a closed connection's queued bytes wait for a peer that takes none of them
// (30 s unless set).
void setQueuedTailStallMs(int ms);

} // namespace TestHooks
