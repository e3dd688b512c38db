#include "foreignholder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

ForeignHolder::ForeignHolder(const QString &path)
{
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(m_release) != 0)
        return;
    const QByteArray device = path.toLocal8Bit();
    m_pid = ::fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls between fork and _exit.
        ::close(ready[0]);
        ::close(m_release[1]);
        const int fd = ::open(device.constData(), O_RDWR | O_NOCTTY);
        if (fd >= 0)
            ::ioctl(fd, TIOCEXCL);
        char c = fd >= 0 ? 'y' : 'n';
        ::write(ready[1], &c, 1);
        ::read(m_release[0], &c, 1);
        // Let go as a well-behaved program does. (A pseudo-terminal keeps the exclusive
        // mark while its master side is open, unlike a real port at its last close.)
        ::ioctl(fd, TIOCNXCL);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(m_release[0]);
    char c = 'n';
    m_holding = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
    if (m_holding) {
        const int probe = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        int exclusive = 0;
        m_seenHeld = probe < 0 ? errno == EBUSY
                               : ::ioctl(probe, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
        if (probe >= 0)
            ::close(probe);
    }
}

ForeignHolder::~ForeignHolder()
{
    if (m_pid > 0) {
        ::close(m_release[1]);
        ::waitpid(m_pid, nullptr, 0);
    }
}
