/*
 * Runs the TCP client link and sets up receiving for client and server alike. Socket events reach
 * the window's handlers inside Guarded. A click opens or closes the client socket, while the
 * connect and disconnect handlers set caption, lamp and status text; that caption then decides
 * what the next click means. Received data goes through tcpReceive into m_tcpReceive, which shows
 * it in the network view.
 */
#include "base/eventguard.h"
#include "app/form1.h"
#include "app/shape.h"
#include "app/statusbar.h"
#include "io/heldreceive.h"
#include "net/clientsocket.h"
#include "net/portconvert.h"
#include "net/serversocket.h"

#include <QLineEdit>
#include <QPushButton>

// Both sockets must exist before this runs, as their event members are assigned here. It must also
// run before the first read event, since tcpReceive uses m_tcpReceive unchecked.
void TForm1::bindTcpEvents()
{
    ClientSocket1->OnConnect = [this](QObject *Sender, TCustomWinSocket *Socket) {
        Guarded([&] { ClientSocket1Connect(Sender, Socket); });
    };
    ClientSocket1->OnDisconnect = [this](QObject *Sender, TCustomWinSocket *Socket) {
        Guarded([&] { ClientSocket1Disconnect(Sender, Socket); });
    };
    ClientSocket1->OnRead = [this](QObject *Sender, TCustomWinSocket *Socket) {
        Guarded([&] { ClientSocket1Read(Sender, Socket); });
    };
    ClientSocket1->OnError = [this](QObject *Sender, TCustomWinSocket *Socket,
                                 TErrorEvent ErrorEvent, int &ErrorCode) {
        Guarded([&] { ClientSocket1Error(Sender, Socket, ErrorEvent, ErrorCode); });
    };
    ServerSocket1->OnClientConnect = [this](QObject *Sender, TCustomWinSocket *Socket) {
        Guarded([&] { ServerSocket1ClientConnect(Sender, Socket); });
    };
    ServerSocket1->OnClientDisconnect = [this](QObject *Sender, TCustomWinSocket *Socket) {
        Guarded([&] { ServerSocket1ClientDisconnect(Sender, Socket); });
    };
    ServerSocket1->OnClientRead = [this](QObject *Sender, TCustomWinSocket *Socket) {
        Guarded([&] { ServerSocket1ClientRead(Sender, Socket); });
    };
    ServerSocket1->OnClientError = [this](QObject *Sender, TCustomWinSocket *Socket,
                                       TErrorEvent ErrorEvent, int &ErrorCode) {
        Guarded([&] { ServerSocket1ClientError(Sender, Socket, ErrorEvent, ErrorCode); });
    };
    const auto show = [this](const QByteArray &bytes) { AppendReceived(networkView(), bytes); };
    const auto shown = [this] { SelectAndScrollToEnd(networkView()); };
    m_tcpReceive = new HeldReceive(show, shown, [this] { readTcpAgain(); }, this);
}

void TForm1::tcpReceive(TCustomWinSocket *Socket)
{
    m_tcpReceive->receive([Socket] { return Socket->ReceiveAllBytes(); });
}

// Goes through the sockets' own event members, so a repeated read takes the same guarded path as a
// fresh one. The loop checks the connection count and the memory state before each step, and so
// stops once memory runs short again.
void TForm1::readTcpAgain()
{
    // Reading goes on where it stopped.
    if (ClientSocket1->isActive() && ClientSocket1->OnRead)
        ClientSocket1->OnRead(ClientSocket1, ClientSocket1->Socket());
    for (int i = 0; i < ServerSocket1->ActiveConnections() && !m_tcpReceive->outOfMemory(); ++i)
        if (ServerSocket1->OnClientRead)
            ServerSocket1->OnClientRead(ServerSocket1, ServerSocket1->ConnectionAt(i));
}

// The caption stays 连接 until ClientSocket1Connect changes it, so a click while a connection is
// pending closes that attempt and starts anew with the host and port now entered.
void TForm1::clientButton4Click()
{
    if (Button4->text() == QStringLiteral("连接")) {
        ClientSocket1->setActive(false);
        ClientSocket1->setHost(Edit1->text());
        ClientSocket1->setPort(StrToPort(Edit2->text()));
        ClientSocket1->setActive(true);
    } else {
        ClientSocket1->setActive(false);
    }
}

void TForm1::clientSend(WriteQueue data)
{
    ClientSocket1->Socket()->SendBytes(std::move(data));
}

void TForm1::ClientSocket1Read(QObject *, TCustomWinSocket *Socket)
{
    tcpReceive(Socket);
}

void TForm1::ClientSocket1Connect(QObject *, TCustomWinSocket *Socket)
{
    Button4->setText(QStringLiteral("断开"));
    Shape2->setBrushColor(QColor(TShape::clGreen));
    StatusBar1->setPanelText(0, QStringLiteral("已经连接到 ") + Socket->PeerAddress());
}

void TForm1::ClientSocket1Disconnect(QObject *, TCustomWinSocket *Socket)
{
    Button4->setText(QStringLiteral("连接"));
    Shape2->setBrushColor(QColor(TShape::clSilver));
    StatusBar1->setPanelText(
        0, QStringLiteral("已经断开与 ") + Socket->PeerAddress() + QStringLiteral(" 的连接。"));
}

void TForm1::ClientSocket1Error(QObject *, TCustomWinSocket *, TErrorEvent, int &ErrorCode)
{
    StatusBar1->setPanelText(0, QStringLiteral("与服务器端的连接发生错误！"));
    // By VCL convention a zeroed code marks the error as handled, so that the socket raises no
    // exception for it.
    ErrorCode = 0;
}
