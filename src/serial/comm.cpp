/*
 * Runs a serial port through a worker that exists only while the port is open. OpenPort() turns
 * the public fields into a CommSettings and keeps the worker only once its open() has succeeded,
 * so a set m_worker means an open port. Chunks given to the queue's callback go on to
 * OnReceiveData, and the queue's onRoom wakes the worker. Writes are handed to the worker's own
 * queue, and closing or destroying the object stops and joins it.
 */
#include "serial/comm.h"

#include "base/exceptions.h"
#include "io/readerqueue.h"
#include "serial/commworker.h"
#include "serial/portnames.h"

#include <system_error>

namespace {

// A value outside the enumeration also ends up as 8.
int dataBitsOf(TComm::TByteSize size)
{
    switch (size) {
    case TComm::TByteSize::_5:
        return 5;
    case TComm::TByteSize::_6:
        return 6;
    case TComm::TByteSize::_7:
        return 7;
    case TComm::TByteSize::_8:
        break;
    }
    return 8;
}

CommSettings::Parity parityOf(TComm::TParity parity)
{
    switch (parity) {
    case TComm::TParity::Odd:
        return CommSettings::Parity::Odd;
    case TComm::TParity::Even:
        return CommSettings::Parity::Even;
    case TComm::TParity::Mark:
        return CommSettings::Parity::Mark;
    case TComm::TParity::Space:
        return CommSettings::Parity::Space;
    case TComm::TParity::None:
        break;
    }
    return CommSettings::Parity::None;
}

CommSettings::StopBits stopBitsOf(TComm::TStopBits stopBits)
{
    switch (stopBits) {
    case TComm::TStopBits::_1_5:
        return CommSettings::StopBits::OneAndHalf;
    case TComm::TStopBits::_2:
        return CommSettings::StopBits::Two;
    case TComm::TStopBits::_1:
        break;
    }
    return CommSettings::StopBits::One;
}

} // namespace

TComm::TComm(QObject *parent)
    : QObject(parent)
    , m_queue(new ReaderQueue(
          [this](const QByteArray &chunk) {
              if (OnReceiveData)
                  OnReceiveData(this, chunk);
          },
          this))
{
    // The queue outlives each worker, so this may run while no port is open.
    m_queue->onRoom = [this] {
        if (m_worker)
            m_worker->wake();
    };
}

TComm::~TComm()
{
    // The queue is a child object, deleted only in the QObject destructor, so it is still there
    // while the worker finishes.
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
    // Hardware flow control wins when both kinds are asked for, and XON/XOFF in either direction
    // selects software flow control.
    if (Outx_CtsFlow || RtsControl == TRtsControl::RtsHandshake)
        settings.flow = CommSettings::Flow::Hardware;
    else if (Outx_XonXoffFlow || Inx_XonXoffFlow)
        settings.flow = CommSettings::Flow::Software;
    settings.parityCheck = ParityCheck;
    settings.raiseDtr = DtrControl != TDtrControl::DtrDisable;
    // Under handshake RTS belongs to the flow control, so it is not to be set by hand.
    settings.setRts = RtsControl != TRtsControl::RtsHandshake;
    settings.raiseRts = RtsControl != TRtsControl::RtsDisable;
    settings.ignoreNullChar = IgnoreNullChar;
    settings.xonChar = XonChar;
    settings.xoffChar = XoffChar;
    settings.readInterval = std::chrono::milliseconds(ReadIntervalTimeout);
    // Multiplier 2, ChunkSize 100 and constant 50 give 250 ms. The widening comes before the
    // product, so that it is not computed in int.
    settings.readTotal = std::chrono::milliseconds(
        qint64(ReadTotalTimeoutMultiplier) * ChunkSize + ReadTotalTimeoutConstant);
    if (settings.device.isEmpty())
        throw ECommsError(QStringLiteral("%1: no such serial port").arg(CommName));

    std::unique_ptr<CommWorker> worker;
    try {
        // Callers then have only ECommsError to catch for a failed setup.
        worker = std::make_unique<CommWorker>(m_queue, std::move(settings));
    } catch (const std::system_error &e) {
        throw ECommsError(QStringLiteral("cannot set up the worker: %1").arg(e.what()));
    }
    // An empty text means success. After a failure m_worker is still null, so OpenPort() can be
    // tried again.
    const QString failure = worker->open();
    if (!failure.isEmpty()) {
        worker->join();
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
    // The bytes are copied here, so the caller may reuse its buffer at once.
    return WriteBytes(QByteArray(buffer, count));
}

bool TComm::WriteBytes(const QByteArray &bytes)
{
    return WriteBytes(WriteQueue(BytePiece(bytes)));
}

// True means that the bytes were queued, not that they have been sent.
bool TComm::WriteBytes(WriteQueue bytes)
{
    if (!m_worker || bytes.isEmpty())
        return false;
    m_worker->queueWrite(std::move(bytes));
    return true;
}

// Does nothing without a worker, so closing twice or destroying a closed port is fine. The worker
// is released only after join() has returned.
void TComm::stopWorker()
{
    if (!m_worker)
        return;
    m_worker->stop();
    m_worker->join();
    m_worker.reset();
}
