#include "serial/comm.h"

#include "base/exceptions.h"
#include "io/readerqueue.h"
#include "serial/commworker.h"
#include "serial/portnames.h"

#include <QSerialPort>
#include <system_error>

namespace {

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

    std::unique_ptr<CommWorker> worker;
    try {
        worker = std::make_unique<CommWorker>(m_queue, std::move(settings));
    } catch (const std::system_error &e) {
        throw ECommsError(QStringLiteral("cannot set up the worker: %1").arg(e.what()));
    }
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
    return WriteBytes(QByteArray(buffer, count));
}

bool TComm::WriteBytes(const QByteArray &bytes)
{
    return WriteBytes(WriteQueue(BytePiece(bytes)));
}

bool TComm::WriteBytes(WriteQueue bytes)
{
    if (!m_worker || bytes.isEmpty())
        return false;
    m_worker->queueWrite(std::move(bytes));
    return true;
}

void TComm::stopWorker()
{
    if (!m_worker)
        return;
    m_worker->stop();
    m_worker->join();
    m_worker.reset();
}
