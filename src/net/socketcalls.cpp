/*
 * Builds the exceptions for socket failures but leaves throwing to the caller, who passes the
 * error number in, read before a later call can change it.
 */
#include "net/socketcalls.h"

ESocketError WindowsSocketError(int number, const char *api)
{
    return ESocketError(QStringLiteral("Windows socket error: %1 (%2), on API '%3'")
                            .arg(SocketCalls::errorText(number))
                            .arg(number)
                            .arg(QLatin1String(api)));
}

ESocketError AsynchronousSocketError(int number)
{
    return ESocketError(QStringLiteral("Asynchronous socket error %1").arg(number));
}
