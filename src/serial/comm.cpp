#include "serial/comm.h"

#include "app/exceptions.h"
#include "io/readerqueue.h"
#include "serial/portnames.h"

#include <QSerialPort>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Everything the worker needs from the component, copied at open so that the worker never
// reads the component's members.
struct CommSettings
{
    QString device;
    quint32 baudRate = 9600;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
    QSerialPort::FlowControl flowControl = QSerialPort::NoFlowControl;
    bool parityCheck = false;
    bool raiseDtr = true;
    bool setRts = true;
    bool raiseRts = true;
    bool ignoreNullChar = false;
    char xonChar = 0x11;
    char xoffChar = 0x13;
    std::chrono::milliseconds readInterval {10};
    std::chrono::milliseconds readTotal {0};
};

QSerialPort::DataBits dataBitsOf(TComm::TByteSize size)
{
    switch (size) {
    case TComm::TByteSize::_5:
        return QSerialPort::Data5;
    case TComm::TByteSize::_6:
        return QSerialPort::Data6;
    case TComm::TByteSize::_7:
        return QSerialPort::Data7;
    case TComm::TByteSize::_8:
        break;
    }
    return QSerialPort::Data8;
}

QSerialPort::Parity parityOf(TComm::TParity parity)
{
    switch (parity) {
    case TComm::TParity::Odd:
        return QSerialPort::OddParity;
    case TComm::TParity::Even:
        return QSerialPort::EvenParity;
    case TComm::TParity::Mark:
        return QSerialPort::MarkParity;
    case TComm::TParity::Space:
        return QSerialPort::SpaceParity;
    case TComm::TParity::None:
        break;
    }
    return QSerialPort::NoParity;
}

QSerialPort::StopBits stopBitsOf(TComm::TStopBits stopBits)
{
    switch (stopBits) {
    case TComm::TStopBits::_1_5:
        return QSerialPort::OneAndHalfStop;
    case TComm::TStopBits::_2:
        return QSerialPort::TwoStop;
    case TComm::TStopBits::_1:
        break;
    }
    return QSerialPort::OneStop;
}

} // namespace

// Holds the device for one open: opens it, then reads and writes it with poll() until told to
// stop. QSerialPort takes care of the lock file, exclusive access and the line settings; the
// reading and writing are done here on its descriptor, because its own notifiers would need an
// event loop in this thread, and once the device hangs up they would find it readable forever
// and spin.
class CommWorker : public QThread
{
public:
    CommWorker(ReaderQueue *queue, CommSettings settings)
        : m_queue(queue)
        , m_settings(std::move(settings))
    {
        m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    ~CommWorker() override
    {
        // QThread::wait() synchronises inside Qt, where ThreadSanitizer cannot see it; this
        // flag makes the end of the thread visible to it before its descriptors are closed.
        [[maybe_unused]] const bool finished = m_finished.load(std::memory_order_acquire);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
    }

    // Runs the open in the worker and waits for it; the failure text, or empty.
    QString open()
    {
        if (m_wakeFd < 0)
            return QStringLiteral("cannot set up the worker: %1").arg(strerror(errno));
        std::future<QString> opened = m_opened.get_future();
        start();
        return opened.get();
    }

    void stop()
    {
        m_stopping = true;
        wake();
    }

    void wake() { ::eventfd_write(m_wakeFd, 1); }

    void queueWrite(QByteArray bytes)
    {
        {
            std::lock_guard lock(m_writeMutex);
            m_writes.push_back(std::move(bytes));
        }
        wake();
    }

protected:
    void run() override
    {
        work();
        m_finished.store(true, std::memory_order_release);
    }

private:
    void work()
    {
        QSerialPort port;
        const QString failure = openPort(port);
        m_opened.set_value(failure);
        if (!failure.isEmpty())
            return;
        m_fd = port.handle();
        loop();
        flushChunk();
        // Whatever is not sent or not read yet is dropped, so that the close cannot wait for
        // a line that never drains.
        ::tcflush(m_fd, TCIOFLUSH);
        port.close();
    }

    QString openPort(QSerialPort &port);
    void applySettings(QSerialPort &port);
    void loop();
    bool pollOnce();
    void readDevice(bool hungUp);
    void writeDevice();
    void takeWrites();
    void addBytes(const char *bytes, qsizetype count);
    void flushChunk();
    void fail();

    ReaderQueue *const m_queue;
    const CommSettings m_settings;
    std::promise<QString> m_opened;
    int m_wakeFd = -1;
    int m_fd = -1;
    std::atomic<bool> m_stopping {false};
    std::atomic<bool> m_finished {false};
    // Once the device has failed (removed, hung up) it is left alone until the close.
    bool m_failed = false;

    std::mutex m_writeMutex;
    std::deque<QByteArray> m_writes;
    std::deque<QByteArray> m_sending;
    qsizetype m_sentOfFirst = 0;

    QByteArray m_chunk;
    Clock::time_point m_lastByte;
    Clock::time_point m_chunkStart;
};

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
        fds[1].events = short(readable | (m_sending.empty() ? 0 : POLLOUT));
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
    while (!m_sending.empty()) {
        const QByteArray &first = m_sending.front();
        const ssize_t put = ::write(
            m_fd, first.constData() + m_sentOfFirst, size_t(first.size() - m_sentOfFirst));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                fail();
            return;
        }
        m_sentOfFirst += put;
        if (m_sentOfFirst < first.size())
            return;
        m_sending.pop_front();
        m_sentOfFirst = 0;
    }
}

void CommWorker::takeWrites()
{
    std::lock_guard lock(m_writeMutex);
    if (m_failed) {
        m_writes.clear();
        return;
    }
    for (QByteArray &bytes : m_writes)
        m_sending.push_back(std::move(bytes));
    m_writes.clear();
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
    m_sentOfFirst = 0;
    std::lock_guard lock(m_writeMutex);
    m_writes.clear();
}

TComm::TComm(QObject *parent)
    : QObject(parent)
    , m_queue(new ReaderQueue(
          [this](const QByteArray &chunk) {
              if (OnReceiveData)
                  OnReceiveData(this, chunk);
          },
          this))
{
    m_queue->onRoom = [this] {
        if (m_worker)
            m_worker->wake();
    };
}

TComm::~TComm()
{
    stopWorker();
}

void TComm::OpenPort()
{
    if (m_worker)
        throw ECommsError(QStringLiteral("%1: the port is open already").arg(CommName));

    CommSettings settings;
    settings.device = DeviceForPortName(CommName);
    settings.baudRate = BaudRate;
    settings.dataBits = dataBitsOf(ByteSize);
    settings.parity = parityOf(Parity);
    settings.stopBits = stopBitsOf(StopBits);
    if (Outx_CtsFlow || RtsControl == TRtsControl::RtsHandshake)
        settings.flowControl = QSerialPort::HardwareControl;
    else if (Outx_XonXoffFlow || Inx_XonXoffFlow)
        settings.flowControl = QSerialPort::SoftwareControl;
    settings.parityCheck = ParityCheck;
    settings.raiseDtr = DtrControl != TDtrControl::DtrDisable;
    settings.setRts = RtsControl != TRtsControl::RtsHandshake;
    settings.raiseRts = RtsControl != TRtsControl::RtsDisable;
    settings.ignoreNullChar = IgnoreNullChar;
    settings.xonChar = XonChar;
    settings.xoffChar = XoffChar;
    settings.readInterval = std::chrono::milliseconds(ReadIntervalTimeout);
    settings.readTotal = std::chrono::milliseconds(
        qint64(ReadTotalTimeoutMultiplier) * ChunkSize + ReadTotalTimeoutConstant);
    if (settings.device.isEmpty())
        throw ECommsError(QStringLiteral("%1: no such serial port").arg(CommName));

    auto worker = std::make_unique<CommWorker>(m_queue, std::move(settings));
    const QString failure = worker->open();
    if (!failure.isEmpty()) {
        worker->wait();
        throw ECommsError(failure);
    }
    m_worker = std::move(worker);
}

void TComm::ClosePort()
{
    stopWorker();
}

bool TComm::WriteBytes(const char *buffer, qsizetype count)
{
    if (count <= 0)
        return false;
    return WriteBytes(QByteArray(buffer, count));
}

bool TComm::WriteBytes(const QByteArray &bytes)
{
    if (!m_worker || bytes.isEmpty())
        return false;
    m_worker->queueWrite(bytes);
    return true;
}

void TComm::stopWorker()
{
    if (!m_worker)
        return;
    m_worker->stop();
    m_worker->wait();
    m_worker.reset();
}
