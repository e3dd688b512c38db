/*
 * Starts and stops the TCP server, sends to a client and reports connections in the window. The
 * caption of Button4 is the state that a click reads. Starting leaves it alone;
 * ServerSocket1ClientConnect changes it, and it goes back on a stop or when the last client
 * leaves.
 */
#include "app/form1.h"
#include "app/shape.h"
#include "app/statusbar.h"
#include "net/portconvert.h"
#include "net/serversocket.h"

#include <QLineEdit>
#include <QPushButton>

void TForm1::serverButton4Click()
{
    if (Button4->text() == QStringLiteral("启动")) {
        ServerSocket1->setActive(false);
        ServerSocket1->setPort(StrToPort(Edit2->text()));
        ServerSocket1->setActive(true);
        StatusBar1->setPanelText(0, QStringLiteral("服务已启动，等待连接..."));
    } else {
        ServerSocket1->setActive(false);
        Button4->setText(QStringLiteral("启动"));
        Shape2->setBrushColor(QColor(TShape::clSilver));
        StatusBar1->setPanelText(0, QStringLiteral("服务器已停止。"));
    }
}

// Of several connected clients, the one at index 0 gets the data.
void TForm1::serverSend(WriteQueue data)
{
    ServerSocket1->ConnectionAt(0)->SendBytes(std::move(data));
}

void TForm1::ServerSocket1ClientRead(QObject *, TCustomWinSocket *Socket)
{
    tcpReceive(Socket);
}

void TForm1::ServerSocket1ClientConnect(QObject *, TCustomWinSocket *Socket)
{
    Button4->setText(QStringLiteral("停止"));
    Shape2->setBrushColor(QColor(TShape::clGreen));
    StatusBar1->setPanelText(0, QStringLiteral("已经监听到客户端 ") + Socket->PeerAddress());
}

// With two clients listed, the first to leave finds a count of 2 and changes just the status text;
// the next finds 1 and resets button and lamp.
void TForm1::ServerSocket1ClientDisconnect(QObject *, TCustomWinSocket *)
{
    // The ending connection is still listed here. While others remain the server still
    // serves them, and the button must still be able to stop it.
    if (ServerSocket1->ActiveConnections() <= 1) {
        Button4->setText(QStringLiteral("启动"));
        Shape2->setBrushColor(QColor(TShape::clSilver));
    }
    StatusBar1->setPanelText(0, QStringLiteral("服务器断开与客户端连接。"));
}

void TForm1::ServerSocket1ClientError(QObject *, TCustomWinSocket *, TErrorEvent, int &ErrorCode)
{
    StatusBar1->setPanelText(0, QStringLiteral("客户端的连接发生错误！"));
    ErrorCode = 0;
}
