/*
 * Gives TForm1's TCP event handlers, button clicks and send calls empty bodies, so an event or
 * click that reaches them changes nothing. The error handlers leave the code they are handed as it
 * was, so a non-zero code is still non-zero when they return.
 */
#include "app/form1.h"
#include "net/clientsocket.h"
#include "net/serversocket.h"

// Stand-in until the network link lands.
void TForm1::bindTcpEvents() {}
void TForm1::ClientSocket1Connect(QObject *, TCustomWinSocket *) {}
void TForm1::ClientSocket1Disconnect(QObject *, TCustomWinSocket *) {}
void TForm1::ClientSocket1Read(QObject *, TCustomWinSocket *) {}
void TForm1::ClientSocket1Error(QObject *, TCustomWinSocket *, TErrorEvent, int &) {}
void TForm1::ServerSocket1ClientConnect(QObject *, TCustomWinSocket *) {}
void TForm1::ServerSocket1ClientDisconnect(QObject *, TCustomWinSocket *) {}
void TForm1::ServerSocket1ClientRead(QObject *, TCustomWinSocket *) {}
void TForm1::ServerSocket1ClientError(QObject *, TCustomWinSocket *, TErrorEvent, int &) {}
void TForm1::clientButton4Click() {}
void TForm1::serverButton4Click() {}
void TForm1::clientSend(const QByteArray &) {}
void TForm1::serverSend(const QByteArray &) {}
