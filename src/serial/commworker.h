#pragma once

#include "io/readerqueue.h"
#include "io/readerthread.h"
#include "io/writequeue.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <vector>

using CommClock = std::chrono::steady_clock;

// Everything the worker needs from the component, copied at open so that the worker never
// reads the component's members. The values are the system's own: each system's file turns
// them into its line settings.
struct CommSettings
{
    enum class Parity { None, Odd, Even, Mark, Space };
    enum class StopBits { One, OneAndHalf, Two };
    // Hardware: CTS holds sending back and RTS tells the other side to hold back (RTS/CTS).
    // Software: XON and XOFF bytes in both directions.
    enum class Flow { None, Hardware, Software };

    // What the system opens: a device path on Linux ("/dev/ttyUSB0"), the port's own name on
    // Windows ("COM3").
    QString device;
    quint32 baudRate = 9600;
    int dataBits = 8; // 5 to 8
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    Flow flow = Flow::None;
    bool parityCheck = false;
    bool raiseDtr = true;
    // Whether RTS is set by hand (to raiseRts); not while RTS does the handshake.
    bool setRts = true;
    bool raiseRts = true;
    bool ignoreNullChar = false;
    char xonChar = 0x11;
    char xoffChar = 0x13;
    std::chrono::milliseconds readInterval {10};
    std::chrono::milliseconds readTotal {0};
};

// The system's side of the worker: it opens the device, waits, reads and writes it, and closes
// it. commworker_posix.cpp and commworker_win.cpp each define it; the chunking of what is read,
// the sends and the memory rules are the worker's own (commworker.cpp) and the same on every
// system.
class CommDevice;

// Holds the device for one open: opens it, then reads and writes it in a reader thread until
// told to stop.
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
    friend class CommDevice;

    // As much as a read takes from the device at once.
    static constexpr size_t kInputSize = 65536;

    // The thread's body, in the system's file: makes the device, with whatever it needs in
    // the thread, and has serve() run it.
    void work();

    // Opens the device (reports the outcome through m_opened), runs the loop until told to
    // stop, and closes.
    template <typename Device>
    void serve(Device &device)
    {
        QString failure;
        try {
            m_input.resize(kInputSize);
            failure = device.open();
        } catch (const std::bad_alloc &) {
            failure = QStringLiteral("out of memory");
        }
        m_opened.set_value(failure);
        if (!failure.isEmpty())
            return;
        loop([&device] { return device.pollOnce(); });
        // Whatever is not sent or not read yet is dropped, so that the close cannot wait for
        // a line that never drains.
        try {
            flushChunk();
        } catch (const std::bad_alloc &) {
        }
        device.close();
    }

    // Runs pollOnce (one wait of the system's loop and what follows it; false: the wait
    // failed for good) until the worker is to stop.
    template <typename PollOnce>
    void loop(PollOnce &&pollOnce)
    {
        while (!m_thread.stopping()) {
            try {
                if (!pollOnce())
                    break;
            } catch (const std::bad_alloc &) {
                receiveShort();
            }
        }
    }

    // The steps of one turn of the loop that every system shares, in the order the loop takes
    // them: retrySends() first, then the wait until deadline() (none: max()), then woken()
    // when the wake-up came, the device's reading and writing, and endChunkIfDue() last.
    void retrySends();
    CommClock::time_point deadline() const;
    void woken(bool inputWaited);
    void endChunkIfDue();
    void receiveShort();

    bool placeInput();
    void takeWrites();
    bool sendReady();
    void sendShort();
    void addInput();
    void flushChunk();
    void fail();

    ReaderQueue *const m_queue;
    const CommSettings m_settings;
    std::promise<QString> m_opened;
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
