#pragma once

#include "base/exceptions.h"

#include <QString>

// The socket system calls' error numbers, as the connection reads them.
bool wouldBlock(int error);
// Failures that end the stream from the far side; they are the connection's end, not a
// failure of the read that met them.
bool endsStream(int error);
// The peer's dotted address, or empty.
QString peerOf(int fd);

// The failure a socket call reports: "Windows socket error: <text> (<number>), on API '<api>'",
// the text the window shows, with the system's own error number.
ESocketError WindowsSocketError(int number, const char *api);
// The failure of a socket that no call reports at once (an error event nobody handled, an
// accept that the system refused): "Asynchronous socket error <number>".
ESocketError AsynchronousSocketError(int number);
