#pragma once

#include <QString>
#include <sys/types.h>

// A device held by another process that opened it with exclusive access, as a terminal
// program does.
class ForeignHolder
{
public:
    explicit ForeignHolder(const QString &path);
    ~ForeignHolder();
    ForeignHolder(const ForeignHolder &) = delete;
    ForeignHolder &operator=(const ForeignHolder &) = delete;

    bool holding() const { return m_holding; }
    // Whether another opener can tell that the device is held: the kernel refuses it, or
    // answers TIOCGEXCL. qemu-user does not pass TIOCGEXCL on, and the kernel lets root open
    // a held device, so under qemu as root nothing can tell.
    bool seenHeld() const { return m_seenHeld; }

private:
    pid_t m_pid = -1;
    int m_release[2] = {-1, -1};
    bool m_holding = false;
    bool m_seenHeld = false;
};
