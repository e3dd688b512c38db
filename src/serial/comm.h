#pragma once

#include "io/writequeue.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class CommWorker;
class ReaderQueue;

// The serial port component. It holds one device at a time, reads and writes it in a worker
// thread of its own and hands every received chunk to the user-interface thread, where
// OnReceiveData runs. The worker drains the device into its own queue however busy the
// user-interface thread is, so a slow window never makes the system's small tty buffer
// overflow; the queue's bound (see io/readerqueue.h) is what holds the device back instead.
class TComm : public QObject
{
    Q_OBJECT

public:
    enum class TDtrControl { DtrEnable, DtrDisable, DtrHandshake };
    enum class TRtsControl { RtsEnable, RtsDisable, RtsHandshake, RtsTransmissionAvailable };
    enum class TByteSize { _5, _6, _7, _8 };
    enum class TParity { None, Odd, Even, Mark, Space };
    enum class TStopBits { _1, _1_5, _2 };

    explicit TComm(QObject *parent = nullptr);
    // Stops the worker; a port still open is released with it.
    ~TComm() override;

    // Line settings, applied at every open. A setting that the device refuses is skipped.
    QString CommName = QStringLiteral("COM2");
    quint32 BaudRate = 9600;
    bool ParityCheck = false;
    bool Outx_CtsFlow = false;
    bool Outx_DsrFlow = false; // no such line control on this system
    TDtrControl DtrControl = TDtrControl::DtrEnable;
    bool DsrSensitivity = false; // no such line control on this system
    bool TxContinueOnXoff = false;
    bool Outx_XonXoffFlow = false;
    bool Inx_XonXoffFlow = false;
    bool ReplaceWhenParityError = false;
    bool IgnoreNullChar = false;
    TRtsControl RtsControl = TRtsControl::RtsEnable;
    quint16 XonLimit = 10; // the system keeps its own limits
    quint16 XoffLimit = 10;
    TByteSize ByteSize = TByteSize::_8;
    TParity Parity = TParity::None;
    TStopBits StopBits = TStopBits::_1;
    char XonChar = 0x11;
    char XoffChar = 0x13;
    char ReplacedChar = 0x00;
    // A chunk ends when more than this many milliseconds pass after a byte without another.
    quint32 ReadIntervalTimeout = 10;
    // Overall limit of one chunk: multiplier x 1024 + constant milliseconds; 0 for none.
    quint32 ReadTotalTimeoutMultiplier = 0;
    quint32 ReadTotalTimeoutConstant = 0;
    // Writes never time out here: every queued byte goes out or is dropped at close.
    quint32 WriteTotalTimeoutMultiplier = 0;
    quint32 WriteTotalTimeoutConstant = 0;

    // The most bytes one OnReceiveData carries.
    static constexpr qsizetype ChunkSize = 1024;

    // Opens the device that CommName names (see serial/portnames.h) with exclusive access and
    // applies the settings; throws ECommsError when the port is open already or the device
    // cannot be had, and then holds nothing.
    void OpenPort();
    // Stops reading and writing, drops what is not sent or not read yet and releases the
    // device; returns when it is free again. Chunks read before stay queued for delivery.
    void ClosePort();
    // Queues the bytes behind earlier ones; false when the port is closed or there is nothing
    // to send. Any count goes out whole. The worker writes them where they lie, and bytes still
    // being converted as they come: a send may be hundreds of MiB.
    bool WriteBytes(WriteQueue bytes);
    // The same for a copy of these bytes, and for an array the worker shares.
    bool WriteBytes(const char *buffer, qsizetype count);
    bool WriteBytes(const QByteArray &bytes);

    bool isOpen() const { return m_worker != nullptr; }

    // What the worker has read and the window has not taken yet.
    ReaderQueue *receiveQueue() const { return m_queue; }

    // One received chunk of 1 to ChunkSize bytes, on the user-interface thread, in order.
    std::function<void(QObject *Sender, const QByteArray &Buffer)> OnReceiveData;

private:
    friend class CommWorker;

    void stopWorker();

    std::unique_ptr<CommWorker> m_worker;
    ReaderQueue *m_queue = nullptr;
};
