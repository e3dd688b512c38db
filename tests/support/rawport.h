#pragma once

// Windows only: one end of a pair of serial ports as a program other than the tool has it.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <windows.h>

// Opened with no sharing and overlapped I/O, so that one thread may write while another
// reads; reads return at once with what the driver holds.
class RawPort
{
public:
    // Raw: 115200 bits/s, 8N1, no flow control, every byte as it is. Keep: the line as the
    // driver has it.
    enum class Line { Raw, Keep };

    explicit RawPort(const QString &name, Line line = Line::Raw);
    ~RawPort();
    RawPort(const RawPort &) = delete;
    RawPort &operator=(const RawPort &) = delete;

    bool isOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
    // Why the open failed.
    DWORD openError() const { return m_error; }
    HANDLE handle() const { return m_handle; }

    // Writes everything, waiting while the line is full; false on a failure or timeout.
    bool write(const QByteArray &bytes, int timeoutMs = 60000);
    // Reads until count bytes are in or the time is up.
    QByteArray read(qsizetype count, int timeoutMs = 10000);
    // Everything that arrives before the line has been quiet for quietMs.
    QByteArray readUntilQuiet(int quietMs = 200);
    // What arrives first, at most most bytes (1 MiB at a time), into buffer; 0 when nothing
    // comes in time.
    qint64 readSome(char *buffer, qint64 most, QDeadlineTimer deadline);

private:
    bool finish(OVERLAPPED &operation, const QDeadlineTimer &deadline, DWORD &count);

    HANDLE m_handle = INVALID_HANDLE_VALUE;
    DWORD m_error = 0;
    OVERLAPPED m_read {};
    OVERLAPPED m_write {};
    OVERLAPPED m_wait {};
};
