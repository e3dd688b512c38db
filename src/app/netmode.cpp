#include "base/eventguard.h"
#include "app/form1.h"
#include "net/clientsocket.h"
#include "net/serversocket.h"
#include "net/udpserver.h"
#include "present/sendarea.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

namespace {

enum NetMode { TcpClient = 0, TcpServer = 1, Udp = 2 };

} // namespace

void TForm1::bindNetworkControls()
{
    connect(ComboBox2, &QComboBox::currentIndexChanged, this,
        [this] { Guarded([this] { ComboBox2Change(ComboBox2); }); });
    connect(Button4, &QPushButton::clicked, this,
        [this] { Guarded([this] { Button4Click(Button4); }); });
    connect(Button3, &QPushButton::clicked, this,
        [this] { Guarded([this] { Button3Click(Button3); }); });
}

void TForm1::ComboBox2Change(QObject *)
{
    ClientSocket1->setActive(false);
    ServerSocket1->setActive(false);
    switch (ComboBox2->currentIndex()) {
    case TcpClient:
        Button4->setText(QStringLiteral("连接"));
        break;
    case TcpServer:
        Button4->setText(QStringLiteral("启动"));
        break;
    default:
        break;
    }
}

void TForm1::Button4Click(QObject *)
{
    switch (ComboBox2->currentIndex()) {
    case TcpClient:
        clientButton4Click();
        break;
    case TcpServer:
        serverButton4Click();
        break;
    default:
        // Nothing to connect or start for UDP.
        break;
    }
}

void TForm1::Button3Click(QObject *)
{
    // The area's text as it is at the click, shared and not copied; hex is converted while it
    // goes, except for a datagram, which must be whole before it can be sent.
    const bool hex = ck_netsend->isChecked();
    switch (ComboBox2->currentIndex()) {
    case TcpClient:
        clientSend(SendAreaData(Memo4, hex));
        break;
    case TcpServer:
        serverSend(SendAreaData(Memo4, hex));
        break;
    case Udp:
        // One byte more than the largest datagram is enough to be refused as too big.
        udpSend(SendAreaDatagram(Memo4, hex, TIdUDPServer::LargestDatagram + 1));
        break;
    default:
        break;
    }
}
