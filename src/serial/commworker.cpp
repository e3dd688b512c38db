#include "serial/commworker.h"

#include "serial/comm.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = CommClock;

} // namespace

QString CommWorker::openPort(QSerialPort &port)
{
    if (m_settings.device.isEmpty())
        return QStringLiteral("no such serial port");

    // QSerialPort's lock file keeps out programs that honour lock files, and its TIOCEXCL
    // keeps out other openers, except privileged ones: look for a holder's TIOCEXCL first so
    // that a held device counts as busy even then. The probe stays open until the port is
    // open, so that the lines do not drop in between.
    const QByteArray path = m_settings.device.toLocal8Bit();
    const int probe = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0)
        return QStringLiteral("%1: %2").arg(
            m_settings.device, QString::fromLocal8Bit(strerror(errno)));
    int exclusive = 0;
    const bool held = ::ioctl(probe, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    if (held) {
        ::close(probe);
        return QStringLiteral("%1: the device is in use").arg(m_settings.device);
    }

    port.setPortName(m_settings.device);
    const bool opened = port.open(QIODevice::ReadWrite);
    ::close(probe);
    if (!opened)
        return QStringLiteral("%1: %2").arg(m_settings.device, port.errorString());
    applySettings(port);
    return {};
}

void CommWorker::applySettings(QSerialPort &port)
{
    // Each setting on its own: one that the device refuses (a speed it cannot make, modem
    // lines a pseudo-terminal does not have) leaves the others in force.
    port.setBaudRate(qint32(qMin<quint32>(m_settings.baudRate, quint32(INT32_MAX))));
    port.setDataBits(m_settings.dataBits);
    port.setParity(m_settings.parity);
    port.setStopBits(m_settings.stopBits);
    port.setFlowControl(m_settings.flowControl);
    port.setDataTerminalReady(m_settings.raiseDtr);
    if (m_settings.setRts)
        port.setRequestToSend(m_settings.raiseRts);

    termios tio;
    if (::tcgetattr(port.handle(), &tio) == 0) {
        tio.c_cc[VSTART] = cc_t(m_settings.xonChar);
        tio.c_cc[VSTOP] = cc_t(m_settings.xoffChar);
        if (m_settings.parityCheck)
            tio.c_iflag |= INPCK;
        else
            tio.c_iflag &= ~INPCK;
        ::tcsetattr(port.handle(), TCSANOW, &tio);
    }
    port.clearError();
    // Bytes that came in before the open are not ours to show.
    ::tcflush(port.handle(), TCIOFLUSH);
}

void CommWorker::loop()
{
    m_chunk.reserve(TComm::ChunkSize);
    while (!m_stopping) {
        if (!pollOnce())
            break;
    }
}

bool CommWorker::pollOnce()
{
    pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_fd, 0, 0}};
    nfds_t count = 1;
    if (!m_failed) {
        // With the queue full the device is left to hold what comes; the queue wakes us once
        // the window has caught up.
        const short readable = m_queue->hasRoom() ? POLLIN : 0;
        fds[1].events = short(readable | (m_sending.hasReady() ? POLLOUT : 0));
        // A hang-up shows whatever is asked for: the device is watched only when there is
        // something to do with it.
        count = fds[1].events ? 2 : 1;
    }

    timespec timeout {};
    timespec *limit = nullptr;
    if (!m_chunk.isEmpty()) {
        // "More than" the interval: the chunk ends only once it has fully passed.
        Clock::time_point deadline = Clock::time_point::max();
        if (m_settings.readInterval.count() > 0)
            deadline = m_lastByte + m_settings.readInterval + std::chrono::microseconds(1);
        if (m_settings.readTotal.count() > 0)
            deadline = std::min(deadline, m_chunkStart + m_settings.readTotal);
        if (deadline != Clock::time_point::max()) {
            const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = ns / 1000000000;
            timeout.tv_nsec = ns % 1000000000;
            limit = &timeout;
        }
    }

    const int ready = ::ppoll(fds, count, limit, nullptr);
    if (ready < 0 && errno != EINTR)
        return false;

    if (ready > 0 && (fds[0].revents & POLLIN)) {
        eventfd_t ignored;
        ::eventfd_read(m_wakeFd, &ignored);
        takeWrites();
    }
    if (ready > 0 && count == 2) {
        // A hang-up is seen to even while reading waits for room, which costs at most one read
        // past the bound.
        if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)
            || (fds[1].events & POLLIN && fds[1].revents & POLLIN))
            readDevice(fds[1].revents & (POLLHUP | POLLERR | POLLNVAL));
        if (!m_failed && (fds[1].revents & POLLOUT))
            writeDevice();
    }

    if (!m_chunk.isEmpty()) {
        const Clock::time_point now = Clock::now();
        const bool quiet
            = m_settings.readInterval.count() > 0 && now - m_lastByte > m_settings.readInterval;
        const bool tooLong
            = m_settings.readTotal.count() > 0 && now - m_chunkStart >= m_settings.readTotal;
        if (quiet || tooLong)
            flushChunk();
    }
    return true;
}

void CommWorker::readDevice(bool hungUp)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got > 0) {
            addBytes(buffer, got);
            if (size_t(got) < sizeof buffer || (!hungUp && !m_queue->hasRoom()))
                return;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN && !hungUp)
            return;
        // End of file or an error: the device has hung up or gone away.
        fail();
        return;
    }
}

void CommWorker::writeDevice()
{
    if (m_sending.writeTo(m_fd, WriteQueue::Target::Device) != 0)
        fail();
}

void CommWorker::takeWrites()
{
    std::lock_guard lock(m_writeMutex);
    if (m_failed) {
        m_writes.clear();
        return;
    }
    m_sending.append(std::move(m_writes));
}

void CommWorker::addBytes(const char *bytes, qsizetype count)
{
    const Clock::time_point now = Clock::now();
    for (qsizetype i = 0; i < count;) {
        if (m_chunk.isEmpty())
            m_chunkStart = now;
        qsizetype take = qMin(count - i, TComm::ChunkSize - m_chunk.size());
        if (m_settings.ignoreNullChar) {
            const char *zero = static_cast<const char *>(memchr(bytes + i, 0, size_t(take)));
            if (zero == bytes + i) {
                ++i;
                continue;
            }
            if (zero)
                take = zero - (bytes + i);
        }
        m_chunk.append(bytes + i, take);
        i += take;
        if (m_chunk.size() == TComm::ChunkSize)
            flushChunk();
    }
    m_lastByte = now;
}

void CommWorker::flushChunk()
{
    if (m_chunk.isEmpty())
        return;
    m_queue->append(std::move(m_chunk));
    m_chunk = QByteArray();
    m_chunk.reserve(TComm::ChunkSize);
}

void CommWorker::fail()
{
    // Nothing is reported: the window keeps showing the port open until the user closes it.
    m_failed = true;
    flushChunk();
    m_sending.clear();
    std::lock_guard lock(m_writeMutex);
    m_writes.clear();
}
