/*
 * Turns host texts into IPv4 addresses and words the failures. DottedAddress parses the text
 * itself, while ResolveIPv4 blocks in getaddrinfo and passes a failure to throwResolveError.
 * Neither calls the other, so a caller that wants dotted text taken literally has to try
 * DottedAddress first.
 */
#include "net/resolver.h"

#include "base/exceptions.h"
#include "net/socketcalls.h"

// getaddrinfo is the same call on both systems; only its header differs.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace {

// Resolver failures are numbered 11000 plus the classic resolver code, the numbering the
// socket error texts of such tools carry.
[[noreturn]] void throwResolveError(int gaiError)
{
    switch (gaiError) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        throw EIdSocketError(SocketErrorText(11001, QStringLiteral("Host not found.")));
    case EAI_AGAIN:
        throw EIdSocketError(
            SocketErrorText(11002, QStringLiteral("Non-authoritative host not found.")));
    case EAI_FAIL:
        throw EIdSocketError(
            SocketErrorText(11003, QStringLiteral("This is a non-recoverable error.")));
    default:
        // Other failures keep getaddrinfo's own number and text, without the 11000 numbering.
        throw EIdSocketError(
            SocketErrorText(gaiError, SocketCalls::resolverErrorText(gaiError)));
    }
}

} // namespace

QString SocketErrorText(int number, const QString &description)
{
    return QStringLiteral("Socket Error # %1\r\n%2").arg(number).arg(description);
}

std::optional<quint32> DottedAddress(QStringView host)
{
    quint32 address = 0;
    int numbers = 0;
    for (QStringView part : host.tokenize(u'.')) {
        // Two dots in a row, a dot at either end and empty text all yield an empty part; a fifth
        // number is refused before it is read.
        if (part.isEmpty() || ++numbers > 4)
            return std::nullopt;
        quint32 value = 0;
        for (const QChar c : part) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            value = value * 10 + (c.unicode() - u'0');
            // Tested after each digit, so value never passes 2559 and cannot overflow, however
            // many digits follow.
            if (value > 255)
                return std::nullopt;
        }
        address = address << 8 | value;
    }
    if (numbers != 4)
        return std::nullopt;
    return address;
}

QHostAddress ResolveIPv4(const QString &host)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing the same address once per type; the
    // address itself serves TCP as well.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const QByteArray name = host.toUtf8();
    const int rc = getaddrinfo(name.constData(), nullptr, &hints, &found);
    if (rc != 0)
        throwResolveError(rc);
    QHostAddress address;
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            // The address is copied out of the list, which is why the list can be freed before the
            // result is used.
            address.setAddress(ai->ai_addr);
            break;
        }
    }
    freeaddrinfo(found);
    if (address.isNull())
        throw EStringListError(QStringLiteral("List index out of bounds (0)"));
    return address;
}
