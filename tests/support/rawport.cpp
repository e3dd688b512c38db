/*
 * Drives a serial port with overlapped calls and gives each transfer a deadline. The constructor
 * opens the port and sets the timeouts and event mask that reading relies on. Writing and reading
 * start an operation and hand it to finish(), which waits or cancels. Each direction has its own
 * OVERLAPPED, which is what lets one thread write while another reads; two threads must not share
 * a direction.
 */
#include "rawport.h"

#include <algorithm>

namespace {

// An expired deadline gives 0, which only polls. An endless one reports -1 and becomes 0 too, so
// waiting needs a finite deadline.
DWORD waitTime(const QDeadlineTimer &deadline)
{
    return DWORD(std::max<qint64>(0, deadline.remainingTime()));
}

} // namespace

RawPort::RawPort(const QString &name, Line line)
{
    // COM10 and above open only with this device prefix: COM12 becomes \\.\COM12.
    const QString path = QStringLiteral("\\\\.\\") + name;
    m_handle = ::CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()),
        GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (m_handle == INVALID_HANDLE_VALUE) {
        m_error = ::GetLastError();
        return;
    }
    // Manual-reset events, so the signal stays up after a wait has seen it and GetOverlappedResult
    // can still find it.
    for (OVERLAPPED *operation : {&m_read, &m_write, &m_wait})
        operation->hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    COMMTIMEOUTS timeouts {};
    // With the other read timeouts at 0, this makes a read finish at once, even with nothing. The
    // write timeouts stay 0, meaning none, so only finish() limits a write.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    ::SetCommTimeouts(m_handle, &timeouts);
    ::SetCommMask(m_handle, EV_RXCHAR);
    // Keep leaves here, after the timeouts and the mask, which readSome() needs in both modes.
    if (line == Line::Keep)
        return;
    DCB dcb {};
    // Windows wants the size set before the call. Fields not assigned below keep the driver's
    // values.
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(m_handle, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    // With software flow control on, the XON and XOFF bytes would be taken out of the data.
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    // Otherwise a line error would stop all reads and writes until it is cleared.
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    ::SetCommState(m_handle, &dcb);
    ::PurgeComm(m_handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
}

RawPort::~RawPort()
{
    if (m_handle != INVALID_HANDLE_VALUE)
        ::CloseHandle(m_handle);
    // The events are still null when the open failed, as the constructor returned before making
    // them.
    for (OVERLAPPED *operation : {&m_read, &m_write, &m_wait}) {
        if (operation->hEvent)
            ::CloseHandle(operation->hEvent);
    }
}

bool RawPort::write(const QByteArray &bytes, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    qsizetype done = 0;
    while (done < bytes.size()) {
        // 150000 bytes go as 65536, 65536 and 18928. A shorter write is made good by starting
        // again from done.
        const DWORD size = DWORD(std::min<qsizetype>(bytes.size() - done, 65536));
        if (!::WriteFile(m_handle, bytes.constData() + done, size, nullptr, &m_write)
            && ::GetLastError() != ERROR_IO_PENDING)
            return false;
        DWORD put = 0;
        if (!finish(m_write, deadline, put))
            return false;
        done += put;
    }
    return true;
}

QByteArray RawPort::read(qsizetype count, int timeoutMs)
{
    QByteArray got;
    QDeadlineTimer deadline(timeoutMs);
    QByteArray buffer(std::min<qsizetype>(count, 65536), Qt::Uninitialized);
    // At the deadline the bytes so far are returned, so the result may be shorter than count but
    // never longer.
    while (got.size() < count && !deadline.hasExpired())
        got.append(buffer.constData(),
            readSome(buffer.data(), std::min<qint64>(buffer.size(), count - got.size()), deadline));
    return got;
}

QByteArray RawPort::readUntilQuiet(int quietMs)
{
    QByteArray got;
    QByteArray buffer(65536, Qt::Uninitialized);
    for (;;) {
        // Each piece starts a new quiet time, so this goes on for as long as data keeps coming.
        const qint64 more = readSome(buffer.data(), buffer.size(), QDeadlineTimer(quietMs));
        if (more == 0)
            return got;
        got.append(buffer.constData(), more);
    }
}

qint64 RawPort::readSome(char *buffer, qint64 most, QDeadlineTimer deadline)
{
    const DWORD size = DWORD(std::min<qint64>(most, 1 << 20));
    for (;;) {
        if (!::ReadFile(m_handle, buffer, size, nullptr, &m_read)
            && ::GetLastError() != ERROR_IO_PENDING)
            return 0;
        DWORD got = 0;
        // A cancelled read may still have moved bytes; they are returned, not lost.
        if (!finish(m_read, deadline, got) || got > 0)
            return got;
        // Nothing there: Windows says so at once and EV_RXCHAR tells when something comes;
        // Wine waits in the read itself.
        DWORD events = 0;
        // The event may stand for bytes already read, so after the wait the loop reads again
        // instead of trusting it.
        if (!::WaitCommEvent(m_handle, &events, &m_wait) && ::GetLastError() != ERROR_IO_PENDING)
            return 0;
        DWORD ignored = 0;
        if (::WaitForSingleObject(m_wait.hEvent, waitTime(deadline)) != WAIT_OBJECT_0) {
            // A new mask ends the wait.
            ::SetCommMask(m_handle, EV_RXCHAR);
            ::GetOverlappedResult(m_handle, &m_wait, &ignored, TRUE);
            return 0;
        }
        ::GetOverlappedResult(m_handle, &m_wait, &ignored, FALSE);
    }
}

// Waits for the operation until the deadline and cancels it then; false when it failed or was
// cancelled. count: the bytes it moved all the same.
bool RawPort::finish(OVERLAPPED &operation, const QDeadlineTimer &deadline, DWORD &count)
{
    count = 0;
    // The cancel only asks. The wait after it must stay, since the system may use the caller's
    // buffer and the OVERLAPPED until the operation has ended.
    if (::WaitForSingleObject(operation.hEvent, waitTime(deadline)) != WAIT_OBJECT_0) {
        ::CancelIoEx(m_handle, &operation);
        ::GetOverlappedResult(m_handle, &operation, &count, TRUE);
        return false;
    }
    return ::GetOverlappedResult(m_handle, &operation, &count, FALSE) != 0;
}
