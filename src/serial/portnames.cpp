// What the port list's names stand for, on every system; the look-up of the ports themselves
// is the system's (portnames_posix.cpp, portnames_win.cpp).
#include "serial/portnames.h"

int ComPortNumber(const QString &name)
{
    // "COM", then 1 to 3 digits without a leading zero.
    if (!name.startsWith(QLatin1String("COM")) || name.size() < 4 || name.size() > 6)
        return 0;
    int number = 0;
    for (qsizetype i = 3; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        if (c < u'0' || c > u'9' || (i == 3 && c == u'0'))
            return 0;
        number = number * 10 + (c - u'0');
    }
    return number;
}

QString PortToolTip(const SerialPort &port)
{
    if (port.description.isEmpty())
        return port.device;
    return port.device + QStringLiteral(" — ") + port.description;
}

QString DeviceForPortName(const QString &name)
{
    const std::optional<SerialPort> port = PortForName(name, CurrentSerialPorts());
    return port ? port->device : QString();
}
