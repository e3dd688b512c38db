#pragma once

#include "present/receiveview.h"

#include <QByteArray>
#include <QString>
#include <QWidget>
#include <functional>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class GbkMemo;
class HeldReceive;
class TClientSocket;
class TComm;
class TCustomWinSocket;
class TIdIPWatch;
class TIdUDPServer;
class TServerSocket;
class TShape;
class TStatusBar;
class WriteQueue;
enum class TErrorEvent;

// The one window of the program. The window is the state: captions, colours and texts of its
// controls say what each link is doing, and the handlers read them to decide what a click
// means. The handlers of each link live in a file of their own beside this one.
class TForm1 : public QWidget
{
    Q_OBJECT

public:
    // Asks for the machine's own IPv4 address; throws on failure. Tests put their own in.
    using LocalAddressQuery = std::function<QString()>;

    explicit TForm1(LocalAddressQuery localAddress = {}, QWidget *parent = nullptr);
    ~TForm1() override;

    // Controls, by their designer names.
    TShape *Shape1 = nullptr;
    QComboBox *ComboBox1 = nullptr;
    QComboBox *ComboBox3 = nullptr;
    QPushButton *Button1 = nullptr;
    TShape *Shape2 = nullptr;
    QLineEdit *Edit1 = nullptr;
    QLineEdit *Edit2 = nullptr;
    QComboBox *ComboBox2 = nullptr;
    QPushButton *Button4 = nullptr;
    QGroupBox *GroupBox1 = nullptr;
    GbkMemo *Memo1 = nullptr;
    QPushButton *Button5 = nullptr;
    QCheckBox *chk_ComHex = nullptr;
    QGroupBox *GroupBox2 = nullptr;
    GbkMemo *Memo2 = nullptr;
    QPushButton *Button2 = nullptr;
    QCheckBox *CK_send = nullptr;
    QGroupBox *GroupBox3 = nullptr;
    GbkMemo *Memo3 = nullptr;
    QPushButton *Button6 = nullptr;
    QCheckBox *chk_TcpHex = nullptr;
    QGroupBox *GroupBox4 = nullptr;
    GbkMemo *Memo4 = nullptr;
    QPushButton *Button3 = nullptr;
    QCheckBox *ck_netsend = nullptr;
    TStatusBar *StatusBar1 = nullptr;

    // Link components.
    TComm *Comm1 = nullptr;
    TClientSocket *ClientSocket1 = nullptr;
    TServerSocket *ServerSocket1 = nullptr;
    TIdUDPServer *IdUDPServer1 = nullptr;
    TIdIPWatch *IdIPWatch1 = nullptr;

    ReceiveView serialView() const { return {Memo1, chk_ComHex}; }
    ReceiveView networkView() const { return {Memo3, chk_TcpHex}; }

    // Window (src/app).
    void FormCreate(QObject *Sender);
    void FormClose(QObject *Sender);

    // Receive views (src/present).
    void Button5Click(QObject *Sender);

    // Serial link (seriallink.cpp).
    void Button1Click(QObject *Sender);
    void Button2Click(QObject *Sender);
    void Comm1ReceiveData(QObject *Sender, const QByteArray &Buffer);

    // Network link (netmode.cpp, netlink.cpp, serverlink.cpp, udplink.cpp).
    void ComboBox2Change(QObject *Sender);
    void Button4Click(QObject *Sender);
    void Button3Click(QObject *Sender);
    void ClientSocket1Connect(QObject *Sender, TCustomWinSocket *Socket);
    void ClientSocket1Disconnect(QObject *Sender, TCustomWinSocket *Socket);
    void ClientSocket1Read(QObject *Sender, TCustomWinSocket *Socket);
    void ClientSocket1Error(
        QObject *Sender, TCustomWinSocket *Socket, TErrorEvent ErrorEvent, int &ErrorCode);
    void ServerSocket1ClientConnect(QObject *Sender, TCustomWinSocket *Socket);
    void ServerSocket1ClientDisconnect(QObject *Sender, TCustomWinSocket *Socket);
    void ServerSocket1ClientRead(QObject *Sender, TCustomWinSocket *Socket);
    void ServerSocket1ClientError(
        QObject *Sender, TCustomWinSocket *Socket, TErrorEvent ErrorEvent, int &ErrorCode);
    void IdUDPServer1UDPRead(QObject *Sender, const QByteArray &AData);

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void createControls();
    void nameForAssistiveTechnology();
    // The window's background follows the desktop's palette, also when the desktop changes
    // its theme while the program runs.
    void followDesktopPalette();
    void bindWindowEvents();
    // Each subsystem binds its own controls and components to its handlers.
    void bindSerialEvents();
    void bindNetworkControls();
    void bindTcpEvents();
    void bindUdpEvents();

    // Branches of the network buttons, one per mode.
    void clientButton4Click();
    void serverButton4Click();
    void clientSend(WriteQueue data);
    void serverSend(WriteQueue data);
    void udpSend(const QByteArray &data);
    // Takes what a TCP connection has received and shows it, through m_tcpReceive.
    void tcpReceive(TCustomWinSocket *Socket);
    // Reads every TCP connection again once memory is back.
    void readTcpAgain();

    LocalAddressQuery m_localAddress;
    // What the TCP connections received and could not show for want of memory.
    HeldReceive *m_tcpReceive = nullptr;
};
