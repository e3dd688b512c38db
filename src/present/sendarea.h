#pragma once

#include <QByteArray>

class GbkMemo;

// The bytes of a send area as the links take them: the bytes the area holds, which are its
// text in GBK with lines joined by CR LF, nothing trimmed and nothing added. Read from the
// area's store, never through a whole-text QString.
QByteArray SendAreaBytes(const GbkMemo *memo);
