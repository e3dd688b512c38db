// The serial worker's device on Linux: QSerialPort takes care of the lock file, exclusive
// access and the line settings; the reading and writing are done here on its descriptor,
// because its own notifiers would need an event loop in this thread, and once the device hangs
// up they would find it readable forever and spin.
#include "serial/commworker.h"

#include "base/testhooks.h"

#include <QEventLoop>
#include <QSerialPort>

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = CommClock;

QSerialPort::DataBits dataBitsOf(int bits)
{
    switch (bits) {
    case 5:
        return QSerialPort::Data5;
    case 6:
        return QSerialPort::Data6;
    case 7:
        return QSerialPort::Data7;
    default:
        break;
    }
    return QSerialPort::Data8;
}

QSerialPort::Parity parityOf(CommSettings::Parity parity)
{
    switch (parity) {
    case CommSettings::Parity::Odd:
        return QSerialPort::OddParity;
    case CommSettings::Parity::Even:
        return QSerialPort::EvenParity;
    case CommSettings::Parity::Mark:
        return QSerialPort::MarkParity;
    case CommSettings::Parity::Space:
        return QSerialPort::SpaceParity;
    case CommSettings::Parity::None:
        break;
    }
    return QSerialPort::NoParity;
}

QSerialPort::StopBits stopBitsOf(CommSettings::StopBits stopBits)
{
    switch (stopBits) {
    case CommSettings::StopBits::OneAndHalf:
        return QSerialPort::OneAndHalfStop;
    case CommSettings::StopBits::Two:
        return QSerialPort::TwoStop;
    case CommSettings::StopBits::One:
        break;
    }
    return QSerialPort::OneStop;
}

QSerialPort::FlowControl flowOf(CommSettings::Flow flow)
{
    switch (flow) {
    case CommSettings::Flow::Hardware:
        return QSerialPort::HardwareControl;
    case CommSettings::Flow::Software:
        return QSerialPort::SoftwareControl;
    case CommSettings::Flow::None:
        break;
    }
    return QSerialPort::NoFlowControl;
}

} // namespace

class CommDevice
{
public:
    explicit CommDevice(CommWorker &worker)
        : w(worker)
    {
    }

    QString open();
    bool pollOnce();
    void close();

private:
    void applySettings();
    void readDevice(bool hungUp);
    void writeDevice();

    CommWorker &w;
    QSerialPort m_port;
    int m_fd = -1;
};

void CommWorker::work()
{
    // QSerialPort makes notifiers of its own, which need an event dispatcher in the thread;
    // a loop that never runs gives it one. Reading and writing are done here, without them.
    const QEventLoop dispatcher;
    CommDevice device(*this);
    serve(device);
}

QString CommDevice::open()
{
    const CommSettings &settings = w.m_settings;
    if (settings.device.isEmpty())
        return QStringLiteral("no such serial port");

    // QSerialPort's lock file keeps out programs that honour lock files, and its TIOCEXCL
    // keeps out other openers, except privileged ones: look for a holder's TIOCEXCL first so
    // that a held device counts as busy even then. The probe stays open until the port is
    // open, so that the lines do not drop in between.
    const QByteArray path = settings.device.toLocal8Bit();
    const int probe = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0)
        return QStringLiteral("%1: %2").arg(
            settings.device, QString::fromLocal8Bit(strerror(errno)));
    int exclusive = 0;
    const bool held = ::ioctl(probe, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    if (held) {
        ::close(probe);
        return QStringLiteral("%1: the device is in use").arg(settings.device);
    }

    m_port.setPortName(settings.device);
    const bool opened = m_port.open(QIODevice::ReadWrite);
    ::close(probe);
    if (!opened)
        return QStringLiteral("%1: %2").arg(settings.device, m_port.errorString());
    applySettings();
    m_fd = m_port.handle();
    return {};
}

void CommDevice::applySettings()
{
    const CommSettings &settings = w.m_settings;
    // Each setting on its own: one that the device refuses (a speed it cannot make, modem
    // lines a pseudo-terminal does not have) leaves the others in force.
    m_port.setBaudRate(qint32(qMin<quint32>(settings.baudRate, quint32(INT32_MAX))));
    m_port.setDataBits(dataBitsOf(settings.dataBits));
    m_port.setParity(parityOf(settings.parity));
    m_port.setStopBits(stopBitsOf(settings.stopBits));
    m_port.setFlowControl(flowOf(settings.flow));
    m_port.setDataTerminalReady(settings.raiseDtr);
    if (settings.setRts)
        m_port.setRequestToSend(settings.raiseRts);

    termios tio;
    if (::tcgetattr(m_port.handle(), &tio) == 0) {
        tio.c_cc[VSTART] = cc_t(settings.xonChar);
        tio.c_cc[VSTOP] = cc_t(settings.xoffChar);
        if (settings.parityCheck)
            tio.c_iflag |= INPCK;
        else
            tio.c_iflag &= ~INPCK;
        ::tcsetattr(m_port.handle(), TCSANOW, &tio);
    }
    m_port.clearError();
    // Bytes that came in before the open are not ours to show.
    ::tcflush(m_port.handle(), TCIOFLUSH);
}

void CommDevice::close()
{
    ::tcflush(m_fd, TCIOFLUSH);
    m_port.close();
}

bool CommDevice::pollOnce()
{
    w.retrySends();
    short events = 0;
    const bool inputWaits = w.m_inputFrom < w.m_inputTo;
    if (!w.m_failed) {
        // With the queue full, or bytes read before still waiting for memory, the device is
        // left to hold what comes; the queue wakes us once the window has caught up. A
        // hang-up shows whatever is asked for: the device is watched only when there is
        // something to do with it.
        const short readable = !inputWaits && w.m_queue->hasRoom() ? POLLIN : 0;
        events = short(readable | (w.sendReady() ? POLLOUT : 0));
    }

    timespec timeout {};
    timespec *limit = nullptr;
    const Clock::time_point deadline = w.deadline();
    if (deadline != Clock::time_point::max()) {
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = ns / 1000000000;
        timeout.tv_nsec = ns % 1000000000;
        limit = &timeout;
    }

    const ReaderThread::Ready ready = w.m_thread.wait(m_fd, events, limit);
    if (ready.failed)
        return false;

    if (ready.woken)
        w.woken(inputWaits);
    const short revents = ready.revents;
    // A hang-up is seen to even while reading waits for room, which costs at most one read
    // past the bound.
    if (revents & (POLLHUP | POLLERR | POLLNVAL) || (events & POLLIN && revents & POLLIN))
        readDevice(revents & (POLLHUP | POLLERR | POLLNVAL));
    if (!w.m_failed && (revents & POLLOUT))
        writeDevice();

    w.endChunkIfDue();
    return true;
}

void CommDevice::readDevice(bool hungUp)
{
    for (;;) {
        if (!w.placeInput())
            return; // read on once memory is back
        const ssize_t got = ::read(m_fd, w.m_input.data(), w.m_input.size());
        if (got > 0) {
            w.m_inputFrom = 0;
            w.m_inputTo = got;
            if (!w.placeInput())
                return;
            if (size_t(got) < w.m_input.size() || (!hungUp && !w.m_queue->hasRoom()))
                return;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN && !hungUp)
            return;
        // End of file or an error: the device has hung up or gone away.
        w.fail();
        return;
    }
}

void CommDevice::writeDevice()
{
    int error = 0;
    try {
        const TestHooks::AllocationScope counted;
        error = w.m_sending.writeTo(m_fd, WriteQueue::Target::Device);
    } catch (const std::bad_alloc &) {
        w.sendShort();
        return;
    }
    if (error != 0)
        w.fail();
}
