#include "serial/commworker.h"

#include "base/testhooks.h"
#include "serial/comm.h"

#include <QEventLoop>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = CommClock;

// As much as a read takes from the device at once.
constexpr size_t kInputSize = 65536;
// How long sending rests after taking sends found no memory.
constexpr auto kSendRetry = std::chrono::milliseconds(100);

} // namespace

CommWorker::CommWorker(ReaderQueue *queue, CommSettings settings)
    : m_queue(queue)
    , m_settings(std::move(settings))
{
}

CommWorker::~CommWorker()
{
    m_thread.stop();
    m_thread.join();
    // Sends still being converted stop here, before the thread that they would wake goes.
    m_sending.clear();
    std::lock_guard lock(m_writeMutex);
    m_writes.clear();
}

QString CommWorker::open()
{
    std::future<QString> opened = m_opened.get_future();
    try {
        m_thread.start([this] { work(); });
    } catch (const std::system_error &e) {
        return QStringLiteral("cannot set up the worker: %1").arg(QString::fromLocal8Bit(e.what()));
    }
    return opened.get();
}

void CommWorker::work()
{
    // QSerialPort makes notifiers of its own, which need an event dispatcher in the thread;
    // a loop that never runs gives it one. Reading and writing are done here, without them.
    const QEventLoop dispatcher;
    QSerialPort port;
    QString failure;
    try {
        m_input.resize(kInputSize);
        failure = openPort(port);
    } catch (const std::bad_alloc &) {
        failure = QStringLiteral("out of memory");
    }
    m_opened.set_value(failure);
    if (!failure.isEmpty())
        return;
    m_fd = port.handle();
    loop();
    // Whatever is not sent or not read yet is dropped, so that the close cannot wait for
    // a line that never drains.
    try {
        flushChunk();
    } catch (const std::bad_alloc &) {
    }
    ::tcflush(m_fd, TCIOFLUSH);
    port.close();
}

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
    while (!m_thread.stopping()) {
        try {
            if (!pollOnce())
                break;
        } catch (const std::bad_alloc &) {
            // Receiving found no memory (sending handles its own): what was read stays with
            // us and is taken up once the window has memory again; until the queue wakes us,
            // no chunk is due.
            m_memoryShort = true;
            m_queue->memoryShort();
        }
    }
}

bool CommWorker::pollOnce()
{
    if (m_sendShort && Clock::now() >= m_sendRetry) {
        m_sendShort = false;
        takeWrites();
    }
    short events = 0;
    const bool inputWaits = m_inputFrom < m_inputTo;
    if (!m_failed) {
        // With the queue full, or bytes read before still waiting for memory, the device is
        // left to hold what comes; the queue wakes us once the window has caught up. A
        // hang-up shows whatever is asked for: the device is watched only when there is
        // something to do with it.
        const short readable = !inputWaits && m_queue->hasRoom() ? POLLIN : 0;
        events = short(readable | (sendReady() ? POLLOUT : 0));
    }

    timespec timeout {};
    timespec *limit = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
    if (!m_chunk.isEmpty() && !m_memoryShort) {
        // "More than" the interval: the chunk ends only once it has fully passed.
        if (m_settings.readInterval.count() > 0)
            deadline = m_lastByte + m_settings.readInterval + std::chrono::microseconds(1);
        if (m_settings.readTotal.count() > 0)
            deadline = std::min(deadline, m_chunkStart + m_settings.readTotal);
    }
    if (m_sendShort)
        deadline = std::min(deadline, m_sendRetry);
    if (deadline != Clock::time_point::max()) {
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = ns / 1000000000;
        timeout.tv_nsec = ns % 1000000000;
        limit = &timeout;
    }

    const ReaderThread::Ready ready = m_thread.wait(m_fd, events, limit);
    if (ready.failed)
        return false;

    if (ready.woken) {
        m_memoryShort = false;
        takeWrites();
        if (inputWaits && m_queue->hasRoom())
            placeInput();
    }
    const short revents = ready.revents;
    // A hang-up is seen to even while reading waits for room, which costs at most one read
    // past the bound.
    if (revents & (POLLHUP | POLLERR | POLLNVAL) || (events & POLLIN && revents & POLLIN))
        readDevice(revents & (POLLHUP | POLLERR | POLLNVAL));
    if (!m_failed && (revents & POLLOUT))
        writeDevice();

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
    for (;;) {
        if (!placeInput())
            return; // read on once memory is back
        const ssize_t got = ::read(m_fd, m_input.data(), m_input.size());
        if (got > 0) {
            m_inputFrom = 0;
            m_inputTo = got;
            if (!placeInput())
                return;
            if (size_t(got) < m_input.size() || (!hungUp && !m_queue->hasRoom()))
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
    int error = 0;
    try {
        const TestHooks::AllocationScope counted;
        error = m_sending.writeTo(m_fd, WriteQueue::Target::Device);
    } catch (const std::bad_alloc &) {
        sendShort();
        return;
    }
    if (error != 0)
        fail();
}

void CommWorker::takeWrites()
{
    std::lock_guard lock(m_writeMutex);
    if (m_failed) {
        m_writes.clear();
        return;
    }
    try {
        // All or nothing: when it cannot allocate, every send waits in m_writes.
        const TestHooks::AllocationScope counted;
        m_sending.append(std::move(m_writes));
    } catch (const std::bad_alloc &) {
        sendShort();
    }
}

// Whether bytes are ready to be written. Taking converted pieces from their channel may find
// no memory; they wait in the channel then.
bool CommWorker::sendReady()
{
    if (m_sendShort)
        return false;
    try {
        const TestHooks::AllocationScope counted;
        return m_sending.hasReady();
    } catch (const std::bad_alloc &) {
        sendShort();
        return false;
    }
}

void CommWorker::sendShort()
{
    m_sendShort = true;
    m_sendRetry = Clock::now() + kSendRetry;
}

bool CommWorker::placeInput()
{
    if (m_inputFrom == m_inputTo)
        return true;
    // A chunk per ChunkSize bytes, and the queue's charge for each.
    const qsizetype count = m_inputTo - m_inputFrom;
    const qsizetype chunks = count / TComm::ChunkSize + 1;
    if (!m_queue->memoryFor(count + chunks * ReaderQueue::kChunkCharge))
        return false;
    try {
        addInput();
    } catch (const std::bad_alloc &) {
        m_queue->memoryShort();
        return false;
    }
    return true;
}

void CommWorker::addInput()
{
    // Every step either finishes or changes nothing, so that a failed allocation loses no
    // byte: the rest stays in m_input.
    const Clock::time_point now = Clock::now();
    while (m_inputFrom < m_inputTo) {
        if (m_chunk.size() == TComm::ChunkSize)
            flushChunk();
        const char *bytes = m_input.data() + m_inputFrom;
        qsizetype take = qMin(m_inputTo - m_inputFrom, TComm::ChunkSize - m_chunk.size());
        if (m_settings.ignoreNullChar) {
            const char *zero = static_cast<const char *>(memchr(bytes, 0, size_t(take)));
            if (zero == bytes) {
                ++m_inputFrom;
                m_lastByte = now;
                continue;
            }
            if (zero)
                take = zero - bytes;
        }
        if (m_chunk.isEmpty()) {
            m_chunk.reserve(TComm::ChunkSize);
            m_chunkStart = now;
        }
        m_chunk.append(bytes, take);
        m_inputFrom += take;
        m_lastByte = now;
    }
    if (m_chunk.size() == TComm::ChunkSize)
        flushChunk();
}

void CommWorker::flushChunk()
{
    if (m_chunk.isEmpty())
        return;
    // The chunk stays here when the queue cannot take it.
    m_queue->append(std::move(m_chunk));
    m_chunk = QByteArray();
}

void CommWorker::fail()
{
    // Nothing is reported: the window keeps showing the port open until the user closes it.
    m_failed = true;
    m_sending.clear();
    {
        std::lock_guard lock(m_writeMutex);
        m_writes.clear();
    }
    // What was read before stays to be shown.
    if (placeInput())
        flushChunk();
}
