/*
 * Hands a list of spans to the system in one gathering call, sendmsg for sockets and writev for
 * devices, and sorts the outcome into written, not now or failed.
 */
#include "io/writequeue.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <iterator>

qint64 WriteQueue::writeSpans(qintptr fd, Target target, const Span *spans, int count, int &error)
{
    iovec vectors[64];
    count = std::min(count, int(std::size(vectors)));
    for (int i = 0; i < count; ++i)
        vectors[i] = {const_cast<char *>(spans[i].data), size_t(spans[i].size)};
    for (;;) {
        ssize_t n = 0;
        if (target == Target::Socket) {
            msghdr message {};
            message.msg_iov = vectors;
            message.msg_iovlen = size_t(count);
            // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE
            // signal.
            n = ::sendmsg(int(fd), &message, MSG_NOSIGNAL);
        } else {
            n = ::writev(int(fd), vectors, count);
        }
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        error = errno;
        return -1;
    }
}
