#pragma once

#include "app/form1.h"
#include "net/customwinsocket.h"
#include "testsupport.h"

#include <QAbstractSocket>
#include <QColor>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

// What the TCP client and the TCP server tests share: a fresh window for every test with a
// catcher for its message boxes, a record of the connection events the window handles, and
// the sends that both kinds of connection must get right.
class TcpWindowFixture
{
protected:
    using NotifyEvent = std::function<void(QObject *, TCustomWinSocket *)>;
    using ErrorEvent = std::function<void(QObject *, TCustomWinSocket *, TErrorEvent, int &)>;

    // A window as the program starts it, its message boxes caught; no events recorded yet.
    void openWindow();
    void closeWindow();

    // Wraps the window's error and disconnect handlers: each event goes into m_events with the
    // status text it left behind, followed by " (inside)" when it ran while m_inCall was set;
    // a disconnect first records what the receive area holds ("memo: ...").
    void recordEventsOf(ErrorEvent &onError, NotifyEvent &onDisconnect);

    // Resets the connection from the peer's side, waits until the reset has reached the
    // window's socket (descriptor) without letting the window see it, then sends "x" with the
    // send button, with m_inCall set for the click. False when the reset did not arrive.
    bool sendAfterUnseenReset(QAbstractSocket *peer, qintptr descriptor,
        const QString &text = QStringLiteral("x"), bool hex = false);

    // Hands the window's connection far more than the system's buffers hold while the peer
    // does not read, then sends "tail" with the send button; the peer must get every byte,
    // in order. Fails the running test otherwise.
    void sendPastFullBuffers(TCustomWinSocket *connection, QAbstractSocket *peer);

    // The indicator's colours.
    static QColor silver();
    static QColor green();

    std::unique_ptr<MessageBoxCatcher> m_boxes;
    std::unique_ptr<TForm1> m_form;
    QStringList m_events;
    bool m_inCall = false;
};
