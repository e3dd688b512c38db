#pragma once

#include <QHostAddress>
#include <QString>

// Text of a socket failure: "Socket Error # <number>", CR LF, then the description.
QString SocketErrorText(int number, const QString &description);

// Resolves a host name or dotted address to its first IPv4 address with the system's
// resolver, on the calling thread. Throws EIdSocketError on failure; resolver failures carry
// the resolver's numbers as sockets have always shown them (11001 "Host not found." and so on).
QHostAddress ResolveIPv4(const QString &host);
