#pragma once

#include <QString>
#include <QStringList>
#include <functional>

// The port list offers "COM1" ... "COM9". On Linux, "COMn" is the n-th serial port of the
// system: USB adapters (ttyUSB*) first, then USB modems and boards (ttyACM*), then the on-board
// ports that really exist (ttyS*, ttyAMA* and the like), each group by number. Elsewhere the
// name is the system's own and passes through unchanged.

// Lists the system's serial ports as device paths, in any order.
using SerialPortLister = std::function<QStringList()>;

// The serial ports that the system reports (phantom on-board ports left out).
QStringList SystemSerialPorts();

// Replaces the lookup of the system's ports, so that a pseudo-terminal can stand in for a
// port; an empty function brings back the system's own.
void SetSerialPortLister(SerialPortLister lister);

// Device paths in the order in which "COM1", "COM2", ... count them.
QStringList OrderedSerialPorts(QStringList devices);

// The system's serial ports (or the replaced list), in "COMn" order.
QStringList CurrentSerialPorts();

// The device that a list name stands for among the given ports in "COMn" order, or among the
// current ones; empty when there is no such port.
QString DeviceForPortName(const QString &name, const QStringList &orderedPorts);
QString DeviceForPortName(const QString &name);
