#pragma once

#include <QString>
#include <QtGlobal>

// A field's text as a 32-bit integer: a leading blank is skipped, then an optional sign, then
// decimal digits, or hex digits after "$", "x", "X", "0x" or "0X". Anything else throws
// EConvertError "'<text>' is not a valid integer value".
qint32 StrToInt(const QString &text);

// A port field's text as a port number. Besides the failures of StrToInt, a value outside
// 0 to 65535 throws EConvertError "'<text>' is not a valid port number": taking it modulo 65536
// would silently reach another port.
quint16 StrToPort(const QString &text);
