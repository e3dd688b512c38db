/*
 * Resolves the machine's own host name on the calling thread, so a slow resolver holds up the
 * caller.
 */
#include "net/ipwatch.h"

#include "net/resolver.h"

#include <QHostInfo>

QString TIdIPWatch::LocalIP() const
{
    return ResolveIPv4(QHostInfo::localHostName()).toString();
}
