#pragma once

#include <QObject>

// Kinds of failure a socket component reports through its error event.
enum class TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

// One TCP connection (stand-in until the TCP client lands).
class TCustomWinSocket : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
};
