#include "base/exceptions.h"
#include "app/form1.h"
#include "net/clientsocket.h"
#include "net/serversocket.h"

#include <QTimer>
#include <new>
#include <utility>

// Out of memory, a TCP link stops taking from the system: the kernel holds what comes and the
// peer's sends wait. What was taken and not shown is kept and shown first when memory is
// there again; a clear tries again at once, the timer once a second. One report per episode:
// the episode ends with the first read that finds memory for taking and showing.

void TForm1::tcpReceive(TCustomWinSocket *Socket)
{
    // Left unread, the connection does not announce its bytes again until it is read.
    if (m_tcpOutOfMemory)
        return;
    QByteArray bytes;
    try {
        bytes = Socket->ReceiveAllBytes();
        AppendReceived(networkView(), bytes);
    } catch (const std::bad_alloc &) {
        m_tcpHeld = std::move(bytes);
        m_tcpOutOfMemory = true;
        m_tcpRetry->start();
        if (std::exchange(m_tcpEpisode, true))
            return;
        throw EOutOfMemory(QStringLiteral("Out of memory"));
    }
    m_tcpEpisode = false;
    SelectAndScrollToEnd(networkView());
}

void TForm1::retryTcpReceive()
{
    if (!m_tcpOutOfMemory)
        return;
    try {
        AppendReceived(networkView(), m_tcpHeld);
    } catch (const std::bad_alloc &) {
        return; // still short: the next clear or tick tries again, without another report
    }
    const bool shown = !m_tcpHeld.isEmpty();
    m_tcpHeld.clear();
    m_tcpOutOfMemory = false;
    m_tcpRetry->stop();
    if (shown)
        SelectAndScrollToEnd(networkView());
    // Reading goes on where it stopped.
    if (ClientSocket1->isActive() && ClientSocket1->OnRead)
        ClientSocket1->OnRead(ClientSocket1, ClientSocket1->Socket());
    for (int i = 0; i < ServerSocket1->ActiveConnections() && !m_tcpOutOfMemory; ++i)
        if (ServerSocket1->OnClientRead)
            ServerSocket1->OnClientRead(ServerSocket1, ServerSocket1->ConnectionAt(i));
}
