#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringView>
#include <optional>

// Text of a socket failure: "Socket Error # <number>", CR LF, then the description.
QString SocketErrorText(int number, const QString &description);

// The address that a host text of four decimal numbers from 0 to 255, separated by dots, stands
// for, in host byte order; none for any other text, which goes to the resolver. A number may
// have leading zeros and is decimal all the same: "010" is 10. The TCP client and the UDP
// peer both take such a text as the address itself, without asking the resolver.
std::optional<quint32> DottedAddress(QStringView host);

// Resolves a host name or dotted address to its first IPv4 address with the system's
// resolver, on the calling thread. Throws EIdSocketError on failure; resolver failures carry
// the resolver's numbers as sockets have always shown them (11001 "Host not found." and so on).
QHostAddress ResolveIPv4(const QString &host);
