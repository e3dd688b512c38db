/*
 * Turns a Windows error number into text by way of a buffer that FormatMessageW allocates.
 */
#include "base/systemtext.h"

#include <windows.h>

QString systemErrorText(unsigned long error)
{
    wchar_t *buffer = nullptr;
    const DWORD size = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, DWORD(error), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    QString text;
    if (size > 0 && buffer)
        text = QString::fromWCharArray(buffer, int(size)).trimmed();
    // Freed only now, as fromWCharArray has made its own copy.
    if (buffer)
        ::LocalFree(buffer);
    return text;
}
