#pragma once

#include "io/readerqueue.h"
#include "io/readerthread.h"
#include "io/writequeue.h"

#include <QByteArray>
#include <QSerialPort>
#include <QString>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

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

// Holds the device for one open: opens it, then reads and writes it in a reader thread until
// told to stop. QSerialPort takes care of the lock file, exclusive access and the line
// settings; the reading and writing are done here on its descriptor, because its own notifiers
// would need an event loop in this thread, and once the device hangs up they would find it
// readable forever and spin.
class CommWorker
{
public:
    CommWorker(ReaderQueue *queue, CommSettings settings);
    // Stops the thread and waits for it.
    ~CommWorker();

    // Runs the open in the worker and waits for it; the failure text, or empty.
    QString open();
    // Makes the worker end (what is not sent or not read yet is dropped); join() waits for it.
    void stop() { m_thread.stop(); }
    void join() { m_thread.join(); }
    void wake() { m_thread.wake(); }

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

private:
    void work();
    QString openPort(QSerialPort &port);
    void applySettings(QSerialPort &port);
    void loop();
    bool pollOnce();
    void readDevice(bool hungUp);
    bool placeInput();
    void writeDevice();
    void takeWrites();
    bool sendReady();
    void sendShort();
    void addInput();
    void flushChunk();
    void fail();

    ReaderQueue *const m_queue;
    const CommSettings m_settings;
    std::promise<QString> m_opened;
    int m_fd = -1;
    // Once the device has failed (removed, hung up) it is left alone until the close.
    bool m_failed = false;
    // An allocation failed: nothing is due until the queue wakes us.
    bool m_memoryShort = false;
    // Taking sends into m_sending found no memory. What was taken stays where it was (in
    // m_writes, or in its channel's entry of m_sending), sending rests until m_sendRetry, and
    // reading goes on.
    bool m_sendShort = false;
    CommClock::time_point m_sendRetry;

    // Handed over by the window, under the lock; then the worker's own.
    std::mutex m_writeMutex;
    WriteQueue m_writes;
    WriteQueue m_sending;

    // What was read from the device and is not in a chunk yet: [m_inputFrom, m_inputTo) of
    // m_input. Bytes wait here while memory is short; nothing more is read meanwhile.
    std::vector<char> m_input;
    qsizetype m_inputFrom = 0;
    qsizetype m_inputTo = 0;
    QByteArray m_chunk;
    CommClock::time_point m_lastByte;
    CommClock::time_point m_chunkStart;

    ReaderThread m_thread;
};
