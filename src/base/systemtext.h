#pragma once

#include <QString>

#ifdef _WIN32
// What Windows says about an error number (GetLastError, WSAGetLastError), without the line
// end it puts there; empty when it has nothing to say.
QString systemErrorText(unsigned long error);
#endif
