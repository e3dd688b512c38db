#pragma once

#include "net/customwinsocket.h"

// The TCP client component (stand-in until the TCP client lands).
class TClientSocket : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    bool isActive() const { return false; }
    void setActive(bool) {}
};
