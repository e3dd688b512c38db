#include "io/writequeue.h"

#include <algorithm>
#include <iterator>
#include <winsock2.h>

qint64 WriteQueue::writeSpans(qintptr fd, Target target, const Span *spans, int count, int &error)
{
    if (target != Target::Socket) {
        // Devices are written with overlapped calls of their own.
        error = ERROR_NOT_SUPPORTED;
        return -1;
    }
    WSABUF buffers[64];
    count = std::min(count, int(std::size(buffers)));
    for (int i = 0; i < count; ++i) {
        // One buffer holds less than 4 GiB; the rest of a larger piece goes in the next call.
        buffers[i].buf = const_cast<char *>(spans[i].data);
        buffers[i].len = ULONG(std::min<qint64>(spans[i].size, qint64(1) << 30));
        if (buffers[i].len < spans[i].size) {
            count = i + 1;
            break;
        }
    }
    DWORD sent = 0;
    if (::WSASend(SOCKET(fd), buffers, DWORD(count), &sent, 0, nullptr, nullptr) == 0)
        return qint64(sent);
    const int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK)
        return 0;
    error = code;
    return -1;
}
