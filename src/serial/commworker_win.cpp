// The serial worker's device on Windows: the port is the system's own ("COM3"), opened for
// overlapped I/O and read and written with the Win32 calls directly.
//
// Reading waits for EV_RXCHAR with WaitCommEvent and then reads what has come with ReadFile
// under the read timeouts {MAXDWORD, 0, 0}, which return at once with what the driver holds.
// A read that fills the buffer is followed by another; any other by the next WaitCommEvent.
// The driver records a character that arrives between the read and the next WaitCommEvent and
// ends that wait at once, so nothing waits unseen. (Read timeouts of {MAXDWORD, MAXDWORD, n},
// which wait for the first byte in the read itself, would do on Windows too, but Wine does not
// implement them: such a read never ends there, and the tests run under Wine.) Nothing is
// polled: the thread sleeps in one wait on the reader thread's wake event, the pending
// operations' events and the time the chunk is due.
#include "serial/commworker.h"

#include "base/systemtext.h"
#include "serial/commline_win.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

using Clock = CommClock;

// The most one WriteFile hands the driver: serial drivers take writes as buffered I/O, a copy
// in the system's own memory, so a send of hundreds of MiB goes out in pieces of this size.
constexpr qint64 kWriteSize = 65536;
// Pieces shorter than this are copied together into one write (a text send is a few pieces
// of a few bytes); longer ones are written where they lie.
constexpr qint64 kCopyBelow = 4096;
constexpr int kMostSpans = 64;
// How long the close waits for a cancelled operation before it closes the handle (which ends
// all of them in any driver), and then again before it gives the buffers up for lost.
constexpr DWORD kCancelWaitMs = 2000;

// What the system says about an error; its number when it says nothing.
QString errorText(DWORD error)
{
    const QString text = systemErrorText(error);
    return text.isEmpty() ? QStringLiteral("system error %1").arg(error) : text;
}

// What the system may write into while an operation is pending. It lives on the heap so that
// the close can give it up for lost, rather than free it, should a driver never end an
// operation.
struct PendingIo
{
    OVERLAPPED read {};
    OVERLAPPED wait {};
    OVERLAPPED write {};
    DWORD events = 0;
    std::vector<char> writeBuffer;
    // The input buffer, when it is given up with the rest.
    std::vector<char> input;
};

} // namespace

class CommDevice
{
public:
    explicit CommDevice(CommWorker &worker)
        : w(worker)
    {
    }
    ~CommDevice();
    CommDevice(const CommDevice &) = delete;
    CommDevice &operator=(const CommDevice &) = delete;

    QString open();
    bool pollOnce();
    void close();

private:
    void startRead();
    void startWait();
    void startWrite();
    // Takes in what the operations that have ended brought.
    void collect();
    // The device has failed: nothing more is done with it.
    void failDevice();
    // Ends every pending operation and waits for each; false when one did not end.
    bool stopIo();
    // Whether the operation has ended; its byte count, and the error it ended with or 0.
    bool ended(OVERLAPPED &operation, DWORD &count, DWORD &error);

    CommWorker &w;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    std::unique_ptr<PendingIo> m_io;
    bool m_reading = false;
    bool m_waiting = false;
    bool m_writing = false;
    // Received bytes may wait in the driver: read before waiting for the next EV_RXCHAR.
    bool m_mayHaveInput = false;
};

void CommWorker::work()
{
    CommDevice device(*this);
    serve(device);
}

CommDevice::~CommDevice()
{
    if (m_handle != INVALID_HANDLE_VALUE)
        ::CloseHandle(m_handle);
    if (m_io) {
        for (OVERLAPPED *operation : {&m_io->read, &m_io->wait, &m_io->write}) {
            if (operation->hEvent)
                ::CloseHandle(operation->hEvent);
        }
    }
}

QString CommDevice::open()
{
    const CommSettings &settings = w.m_settings;
    if (settings.device.isEmpty())
        return QStringLiteral("no such serial port");

    m_io = std::make_unique<PendingIo>();
    m_io->writeBuffer.resize(size_t(kWriteSize));
    for (OVERLAPPED *operation : {&m_io->read, &m_io->wait, &m_io->write}) {
        operation->hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!operation->hEvent)
            return QStringLiteral("cannot set up the worker: %1").arg(errorText(::GetLastError()));
    }

    // "COM1" to "COM9" open by their names alone, higher numbers only in the device
    // namespace; the namespace serves them all.
    QString path = settings.device;
    if (!path.startsWith(QLatin1String("\\\\")))
        path.prepend(QLatin1String("\\\\.\\"));
    // No sharing: the port is ours alone, and the drivers refuse a second opener anyway.
    m_handle = ::CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()),
        GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (m_handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_BUSY)
            return QStringLiteral("%1: the device is in use").arg(settings.device);
        return QStringLiteral("%1: %2").arg(settings.device, errorText(error));
    }

    // Only a serial port has a line to ask about.
    DCB now {};
    now.DCBlength = sizeof now;
    if (!::GetCommState(m_handle, &now)) {
        const QString failure
            = QStringLiteral("%1: %2").arg(settings.device, errorText(::GetLastError()));
        ::CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
        return failure;
    }
    // The queues the component has always asked for; a driver may keep its own.
    ::SetupComm(m_handle, 2048, 1024);
    setLine(m_handle, w.m_settings, now);

    // Reads return at once with what the driver holds; writes never time out. Without these
    // and the event mask nothing could be read as this worker reads.
    COMMTIMEOUTS timeouts {};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!::SetCommTimeouts(m_handle, &timeouts) || !::SetCommMask(m_handle, EV_RXCHAR | EV_ERR)) {
        const QString failure
            = QStringLiteral("%1: %2").arg(settings.device, errorText(::GetLastError()));
        ::CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
        return failure;
    }
    // Bytes that came in before the open are not ours to show.
    ::PurgeComm(m_handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    m_mayHaveInput = false;
    return {};
}

bool CommDevice::pollOnce()
{
    w.retrySends();
    const bool inputWaits = w.m_inputFrom < w.m_inputTo;
    if (!w.m_failed) {
        // With the queue full, or bytes read before still waiting for memory, the driver is
        // left to hold what comes; the queue wakes us once the window has caught up. Waiting
        // for EV_RXCHAR takes nothing, so it may go on meanwhile.
        if (!m_reading && !inputWaits) {
            if (!m_mayHaveInput) {
                if (!m_waiting)
                    startWait();
            } else if (w.m_queue->hasRoom()) {
                startRead();
            }
        }
        if (!w.m_failed && !m_writing && w.sendReady())
            startWrite();
    }

    DWORD timeoutMs = INFINITE;
    const Clock::time_point deadline = w.deadline();
    if (deadline != Clock::time_point::max()) {
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        // Rounded up: a wait that ends before the chunk is due would only come round again.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = DWORD(std::min<long long>(ms, INFINITE - 1));
    }

    void *handles[3];
    int count = 0;
    if (m_reading)
        handles[count++] = m_io->read.hEvent;
    if (m_waiting)
        handles[count++] = m_io->wait.hEvent;
    if (m_writing)
        handles[count++] = m_io->write.hEvent;
    const ReaderThread::Ready ready = w.m_thread.waitFor(handles, count, timeoutMs);
    if (ready.failed)
        return false;

    if (ready.woken)
        w.woken(inputWaits);
    collect();
    w.endChunkIfDue();
    return true;
}

void CommDevice::startRead()
{
    // The event is reset by the call; it is set again when the read ends, at once or later.
    if (::ReadFile(m_handle, w.m_input.data(), DWORD(w.m_input.size()), nullptr, &m_io->read)
        || ::GetLastError() == ERROR_IO_PENDING)
        m_reading = true;
    else
        failDevice();
}

void CommDevice::startWait()
{
    m_io->events = 0;
    if (::WaitCommEvent(m_handle, &m_io->events, &m_io->wait)
        || ::GetLastError() == ERROR_IO_PENDING)
        m_waiting = true;
    else
        failDevice();
}

void CommDevice::startWrite()
{
    WriteQueue::Span spans[kMostSpans];
    const int count = w.m_sending.frontSpans(spans, kMostSpans);
    if (count == 0)
        return;
    const char *data = spans[0].data;
    qint64 size = std::min(spans[0].size, kWriteSize);
    if (spans[0].size < kCopyBelow && count > 1) {
        // Several short pieces in one write.
        size = 0;
        for (int i = 0; i < count && size < kWriteSize; ++i) {
            const qint64 take = std::min(spans[i].size, kWriteSize - size);
            std::memcpy(m_io->writeBuffer.data() + size, spans[i].data, size_t(take));
            size += take;
        }
        data = m_io->writeBuffer.data();
    }
    if (::WriteFile(m_handle, data, DWORD(size), nullptr, &m_io->write)
        || ::GetLastError() == ERROR_IO_PENDING)
        m_writing = true;
    else
        failDevice();
}

bool CommDevice::ended(OVERLAPPED &operation, DWORD &count, DWORD &error)
{
    count = 0;
    error = 0;
    if (!HasOverlappedIoCompleted(&operation))
        return false;
    if (!::GetOverlappedResult(m_handle, &operation, &count, FALSE)) {
        error = ::GetLastError();
        if (error == ERROR_IO_INCOMPLETE)
            return false;
    }
    return true;
}

void CommDevice::collect()
{
    DWORD count = 0;
    DWORD error = 0;
    if (m_reading && ended(m_io->read, count, error)) {
        m_reading = false;
        if (error != 0) {
            failDevice();
            return;
        }
        // A full buffer leaves more behind; anything less is all the driver had.
        m_mayHaveInput = count == w.m_input.size();
        if (count > 0) {
            w.m_inputFrom = 0;
            w.m_inputTo = qsizetype(count);
            w.placeInput();
        }
    }
    if (m_waiting && ended(m_io->wait, count, error)) {
        m_waiting = false;
        if (error != 0) {
            // A port that cannot wait any more is gone (an adapter pulled out, say).
            failDevice();
            return;
        }
        if (m_io->events & EV_ERR) {
            // A framing, parity or overrun error: counted by the driver and left behind; the
            // bytes go on as they come.
            DWORD errors = 0;
            ::ClearCommError(m_handle, &errors, nullptr);
        }
        m_mayHaveInput = true;
    }
    if (m_writing && ended(m_io->write, count, error)) {
        m_writing = false;
        if (error != 0) {
            failDevice();
            return;
        }
        w.m_sending.written(qint64(count));
    }
}

void CommDevice::failDevice()
{
    // The pending operations end first: the sends they write from and the input buffer they
    // read into stay untouched until then.
    if (!stopIo()) {
        m_io->input.swap(w.m_input);
        m_io.release(); // given up for lost: the system may still write there
        m_reading = m_waiting = m_writing = false;
        w.m_inputFrom = w.m_inputTo = 0;
    }
    w.fail();
}

bool CommDevice::stopIo()
{
    if (!m_io)
        return true;
    // A mask of its own ends a pending WaitCommEvent (CancelIoEx does not, under Wine); the
    // rest is cancelled.
    if (m_waiting)
        ::SetCommMask(m_handle, 0);
    if (m_reading || m_writing)
        ::CancelIoEx(m_handle, nullptr);
    for (int round = 0; round < 2; ++round) {
        // Each operation's event is set when it ends; the handle is not needed for that, and
        // may be closed by now.
        if (m_reading && ::WaitForSingleObject(m_io->read.hEvent, kCancelWaitMs) == WAIT_OBJECT_0) {
            m_reading = false;
            // Bytes read before the cancel are kept, as any read leaves them.
            const DWORD count = DWORD(m_io->read.InternalHigh);
            if (m_io->read.Internal == 0 && count > 0 && w.m_inputFrom == w.m_inputTo) {
                w.m_inputFrom = 0;
                w.m_inputTo = qsizetype(count);
            }
        }
        if (m_waiting && ::WaitForSingleObject(m_io->wait.hEvent, kCancelWaitMs) == WAIT_OBJECT_0)
            m_waiting = false;
        if (m_writing && ::WaitForSingleObject(m_io->write.hEvent, kCancelWaitMs) == WAIT_OBJECT_0)
            m_writing = false;
        if (!m_reading && !m_waiting && !m_writing)
            return true;
        if (round == 0) {
            // A driver that ends nothing on cancel ends everything when its handle closes.
            ::CloseHandle(m_handle);
            m_handle = INVALID_HANDLE_VALUE;
        }
    }
    return false;
}

void CommDevice::close()
{
    if (!stopIo()) {
        m_io->input.swap(w.m_input);
        m_io.release(); // given up for lost: the system may still write there
    }
    if (m_handle != INVALID_HANDLE_VALUE) {
        ::PurgeComm(m_handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
        ::CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }
}
