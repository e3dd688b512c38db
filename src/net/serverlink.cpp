/*
 * Gives TForm1's server-side handlers, button and send call empty bodies: client events pass
 * without effect, and an error code stays as given.
 */
#include "app/form1.h"
#include "net/serversocket.h"

// Stand-in until the server lands.
void TForm1::ServerSocket1ClientConnect(QObject *, TCustomWinSocket *) { }
void TForm1::ServerSocket1ClientDisconnect(QObject *, TCustomWinSocket *) { }
void TForm1::ServerSocket1ClientRead(QObject *, TCustomWinSocket *) { }
void TForm1::ServerSocket1ClientError(QObject *, TCustomWinSocket *, TErrorEvent, int &) { }
void TForm1::serverButton4Click() { }
void TForm1::serverSend(const QByteArray &) { }
