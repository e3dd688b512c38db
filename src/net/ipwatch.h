#pragma once

#include <QObject>
#include <QString>

// The local-address lookup: the first IPv4 address of the machine's own host name.
class TIdIPWatch : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Asks afresh at every call; throws EIdSocketError when the name cannot be resolved.
    QString LocalIP() const;
};
