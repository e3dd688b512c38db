#pragma once

#include <QObject>

// The UDP component (stand-in until the UDP peer lands).
class TIdUDPServer : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
};
