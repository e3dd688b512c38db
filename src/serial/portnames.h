#pragma once

#include <QList>
#include <QString>
#include <optional>

// The port list offers "COM1" ... "COM9".
//
// On Linux, "COMn" is the n-th serial port of the system: USB adapters (ttyUSB*) first, then
// USB modems and boards (ttyACM*), then the other ports that really exist (ttyS*, ttyAMA* and
// the like), each group by number. The ports are found from the kernel's tty records
// (/sys/class/tty) alone: no device is opened to find them, so a port that is busy or not
// permitted keeps its place and its number.
//
// On Windows, "COMn" is the system's own port of that name, handed to the system unchanged;
// it is there when the system lists it (its serial device map, or a Ports device that Plug and
// Play knows). No device is opened to find them either.

// One serial port as the port list offers it.
struct SerialPort
{
    // What the system opens: the device node on Linux (/dev/ttyUSB0), the port's name on
    // Windows (COM3).
    QString device;
    // What the device's records name: maker, product and "(serial number)", as far as they are
    // there; empty for a port without such records.
    QString description;

    bool operator==(const SerialPort &) const = default;
};

#ifndef _WIN32
// Linux: the serial ports whose tty records are in recordsDir (laid out as /sys/class/tty),
// with their device nodes in nodesDir, in "COMn" order. Reads records only; a folder that
// cannot be read gives no ports.
QList<SerialPort> FindSerialPorts(const QString &recordsDir, const QString &nodesDir);
#endif

// The serial ports found now, in "COMn" order.
QList<SerialPort> CurrentSerialPorts();

// "/dev/ttyUSB0 — FTDI FT232R USB UART (A10K3Z9)", "COM3 — FTDI USB Serial Port (A10K3Z9)",
// or the device alone.
QString PortToolTip(const SerialPort &port);

// n for a list name "COMn" (n from 1 to 999), 0 for any other text.
int ComPortNumber(const QString &name);

// The port that a list name ("COM1" ...) stands for among the given ports in "COMn" order
// (as CurrentSerialPorts gives them): the n-th on Linux, the one named so on Windows; none
// when there is no such port.
std::optional<SerialPort> PortForName(const QString &name, const QList<SerialPort> &ports);

// The device that a list name stands for among the ports found now; empty when there is no
// such port.
QString DeviceForPortName(const QString &name);

// Hooks for tests and fuzz targets only: the program never sets them, and while they are not
// set they change nothing.
namespace TestHooks {

// Linux: makes the look-up read the given folders instead of the system's /sys/class/tty and
// /dev, so that a test's tree and pseudo-terminals can stand in for them; empty strings bring
// back the system's own. Windows has no such folders: there it changes nothing.
void setSerialDeviceRoots(const QString &recordsDir, const QString &nodesDir);

} // namespace TestHooks
