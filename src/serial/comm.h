#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

// The serial port component (stand-in until the serial link lands).
class TComm : public QObject
{
    Q_OBJECT

public:
    explicit TComm(QObject *parent = nullptr) : QObject(parent) {}

    QString CommName = QStringLiteral("COM2");
    quint32 BaudRate = 9600;

    void OpenPort() {}
    void ClosePort() {}
    bool WriteBytes(const QByteArray &) { return false; }

    std::function<void(QObject *Sender, const QByteArray &Buffer)> OnReceiveData;
};
