#pragma once

#include "io/bytepiece.h"
#include "io/writequeue.h"

#include <QByteArray>

class GbkMemo;

// The bytes of a send area as the links take them: the bytes the area holds, which are its
// text in GBK with lines joined by CR LF, nothing trimmed and nothing added. Taken as they are
// at the call and without a copy: the pieces share the area's memory, so the area may be edited
// or cleared while they go out.
BytePieces SendAreaBytes(const GbkMemo *memo);

// What a send button hands its link: the area's bytes, or with hex the bytes HexTextToData
// makes of them. Of hex text only the first piece is converted here, so that the link can
// write at once; the rest is converted on a thread of its own, piece by piece, and reaches the
// queue in order while the link writes. Dropping the queue stops the conversion. Throws
// EOutOfMemory, and sends nothing, when the converted bytes might not fit in memory.
WriteQueue SendAreaData(const GbkMemo *memo, bool hex);

// The first limit bytes of what SendAreaData sends, made here: no more of the text is read
// than those need.
QByteArray SendAreaDatagram(const GbkMemo *memo, bool hex, qsizetype limit);
