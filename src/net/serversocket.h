#pragma once

#include "net/customwinsocket.h"

// The TCP server component (stand-in until the TCP server lands).
class TServerSocket : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    bool isActive() const { return false; }
    void setActive(bool) {}
};
