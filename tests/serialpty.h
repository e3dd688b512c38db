#pragma once

// A pseudo-terminal pair that plays a serial device: the component opens the slave side by
// its path, the test reads and writes the master side.

#include "serial/portnames.h"
#include "support/serialtree.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

class SerialPty
{
public:
    SerialPty()
    {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&m_master, &slave, name, nullptr, nullptr) != 0)
            return;
        // Raw from the start, so that bytes written before the open are not echoed back.
        termios tio;
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        ::close(slave);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
        m_slavePath = QString::fromLocal8Bit(name);
    }
    ~SerialPty() { closeMaster(); }
    SerialPty(const SerialPty &) = delete;
    SerialPty &operator=(const SerialPty &) = delete;

    bool isValid() const { return m_master >= 0 && !m_slavePath.isEmpty(); }
    int master() const { return m_master; }
    const QString &slavePath() const { return m_slavePath; }

    // Hands the master side over to the caller, who closes it.
    int release() { return std::exchange(m_master, -1); }

    // The device goes away: the slave side hangs up.
    void closeMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

    // Writes everything, waiting while the line is full; false on a failure or timeout.
    bool write(const QByteArray &bytes, int timeoutMs = 30000) const
    {
        QDeadlineTimer deadline(timeoutMs);
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t put
                = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
            if (put > 0) {
                done += put;
                continue;
            }
            if (put < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (deadline.hasExpired())
                return false;
            pollfd pfd {m_master, POLLOUT, 0};
            ::poll(&pfd, 1, 50);
        }
        return true;
    }

    // Reads until count bytes are in or the time is up.
    QByteArray read(qsizetype count, int timeoutMs = 10000) const
    {
        QByteArray got;
        QDeadlineTimer deadline(timeoutMs);
        char buffer[65536];
        while (got.size() < count && !deadline.hasExpired()) {
            pollfd pfd {m_master, POLLIN, 0};
            if (::poll(&pfd, 1, int(qMin<qint64>(deadline.remainingTime(), 50))) <= 0)
                continue;
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
        return got;
    }

    // Everything that arrives before the line has been quiet for quietMs.
    QByteArray readUntilQuiet(int quietMs = 200) const
    {
        QByteArray got;
        char buffer[65536];
        for (;;) {
            pollfd pfd {m_master, POLLIN, 0};
            if (::poll(&pfd, 1, quietMs) <= 0)
                return got;
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return got;
        }
    }

private:
    int m_master = -1;
    QString m_slavePath;
};

// While it lives, "COM1", "COM2", ... name the given devices: a tree of tty records of USB
// adapters that name nothing stands in for the system's, and their device nodes link to the
// given devices.
class PortListOverride
{
public:
    explicit PortListOverride(const QStringList &devices) { set(devices); }
    ~PortListOverride() { TestHooks::setSerialDeviceRoots({}, {}); }
    void set(const QStringList &devices)
    {
        auto tree = std::make_unique<SerialRecordTree>();
        for (qsizetype i = 0; i < devices.size(); ++i)
            tree->add(QStringLiteral("ttyUSB%1|usb").arg(i), devices[i]);
        tree->use();
        m_tree = std::move(tree);
    }
    // The device node that "COMn" opens, a link to the n-th device.
    QString node(int n) const { return m_tree->nodePath(QStringLiteral("ttyUSB%1").arg(n - 1)); }

private:
    std::unique_ptr<SerialRecordTree> m_tree;
};

// A pty that "COM1" names while it lives: the device of the window's serial half in a test.
class PtyPort : public SerialPty
{
public:
    PtyPort()
        : m_ports(QStringList {slavePath()})
    {
    }
    // What "COM1", "COM2", ... name, for a test that points them elsewhere.
    PortListOverride &ports() { return m_ports; }

private:
    PortListOverride m_ports;
};
