#include "app/form1.h"
#include "io/heldreceive.h"
#include "io/readerqueue.h"
#include "net/udpserver.h"
#include "present/gbkmemo.h"
#include "serial/comm.h"

void TForm1::Button5Click(QObject *Sender)
{
    // A clear gives memory back: a link that ran out of it tries again at once.
    switch (Sender->property("Tag").toInt()) {
    case 1:
        Memo1->clear();
        Comm1->receiveQueue()->retry();
        break;
    case 2:
        Memo3->clear();
        IdUDPServer1->receiveQueue()->retry();
        m_tcpReceive->retry();
        break;
    default:
        break;
    }
}
