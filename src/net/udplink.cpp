#include "app/form1.h"
#include "net/udpserver.h"

// Stand-in until the UDP peer lands.
void TForm1::bindUdpEvents() {}
void TForm1::udpSend(const QByteArray &) {}
void TForm1::IdUDPServer1UDPRead(QObject *, const QByteArray &) {}
