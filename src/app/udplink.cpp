#include "base/eventguard.h"
#include "app/form1.h"
#include "app/receiveguard.h"
#include "net/portconvert.h"
#include "net/udpserver.h"
#include "present/hexcodec.h"

#include <QLineEdit>

void TForm1::bindUdpEvents()
{
    IdUDPServer1->OnUDPRead = [this](QObject *Sender, const QByteArray &AData) {
        GuardedReceive([&] { IdUDPServer1UDPRead(Sender, AData); });
    };
}

void TForm1::udpSend(const QByteArray &data)
{
    const quint16 port = StrToPort(Edit2->text());
    IdUDPServer1->SendDatagram(Edit1->text(), port, data);
}

void TForm1::IdUDPServer1UDPRead(QObject *, const QByteArray &AData)
{
    // A datagram that cannot be shown must not cost the ones after it; nothing is reported.
    // Running out of memory is not such a failure: the datagram waits to be shown later.
    try {
        // The whole datagram in one append; the view leaves its caret at the start and its
        // first line in sight, as a datagram never selects nor scrolls.
        AppendReceived(networkView(), BytesToText(AData));
    } catch (const std::bad_alloc &) {
        throw;
    } catch (...) {
    }
}
