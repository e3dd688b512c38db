#include "app/form1.h"
#include "serial/comm.h"

#include <QPushButton>

// Stand-in until the serial link lands.
void TForm1::bindSerialEvents() {}
void TForm1::Button1Click(QObject *) {}
void TForm1::Button2Click(QObject *) {}
void TForm1::Comm1ReceiveData(QObject *, const QByteArray &) {}
