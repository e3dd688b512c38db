#pragma once

#include "io/readerqueue.h"
#include "io/writequeue.h"

#include <QByteArray>
#include <QSerialPort>
#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

using CommClock = std::chrono::steady_clock;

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
        // Sends still being converted stop here, before the descriptor that wakes us goes.
        m_sending.clear();
        {
            std::lock_guard lock(m_writeMutex);
            m_writes.clear();
        }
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

    // Takes the bytes behind those queued before; bytes still being converted wake the worker
    // as they come.
    void queueWrite(WriteQueue bytes)
    {
        bytes.setWake([this] { wake(); });
        {
            std::lock_guard lock(m_writeMutex);
            m_writes.append(std::move(bytes));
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

    // Handed over by the window, under the lock; then the worker's own.
    std::mutex m_writeMutex;
    WriteQueue m_writes;
    WriteQueue m_sending;

    QByteArray m_chunk;
    CommClock::time_point m_lastByte;
    CommClock::time_point m_chunkStart;
};
