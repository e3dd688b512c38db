#include "serial/portnames.h"

#include <QRegularExpression>
#include <QSerialPortInfo>
#include <algorithm>
#include <tuple>

namespace {

SerialPortLister &portLister()
{
    static SerialPortLister lister;
    return lister;
}

struct PortKey
{
    int group = 0;
    QString prefix;
    qulonglong number = 0;
    QString path;

    auto tied() const { return std::tie(group, prefix, number, path); }
    bool operator<(const PortKey &other) const { return tied() < other.tied(); }
};

PortKey keyOf(const QString &path)
{
    PortKey key;
    key.path = path;
    const QString name = path.section(QLatin1Char('/'), -1);
    qsizetype digits = name.size();
    while (digits > 0 && name[digits - 1].isDigit())
        --digits;
    key.prefix = name.left(digits);
    key.number = name.mid(digits).toULongLong();
    if (key.prefix == QLatin1String("ttyUSB"))
        key.group = 0;
    else if (key.prefix == QLatin1String("ttyACM"))
        key.group = 1;
    else
        key.group = 2;
    return key;
}

} // namespace

QStringList SystemSerialPorts()
{
    QStringList devices;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports)
        devices.append(port.systemLocation());
    return devices;
}

void SetSerialPortLister(SerialPortLister lister)
{
    portLister() = std::move(lister);
}

QStringList OrderedSerialPorts(QStringList devices)
{
    std::vector<PortKey> keys;
    keys.reserve(devices.size());
    for (const QString &device : devices)
        keys.push_back(keyOf(device));
    std::sort(keys.begin(), keys.end());
    devices.clear();
    for (const PortKey &key : keys)
        devices.append(key.path);
    return devices;
}

QStringList CurrentSerialPorts()
{
    return OrderedSerialPorts(portLister() ? portLister()() : SystemSerialPorts());
}

QString DeviceForPortName(const QString &name, const QStringList &orderedPorts)
{
#ifdef Q_OS_WIN
    Q_UNUSED(orderedPorts);
    return name;
#else
    static const QRegularExpression comName(QStringLiteral("^COM([1-9][0-9]{0,2})$"));
    const QRegularExpressionMatch match = comName.match(name);
    if (!match.hasMatch())
        return {};
    const qsizetype index = match.captured(1).toLongLong() - 1;
    return index < orderedPorts.size() ? orderedPorts[index] : QString();
#endif
}

QString DeviceForPortName(const QString &name)
{
#ifdef Q_OS_WIN
    return name;
#else
    return DeviceForPortName(name, CurrentSerialPorts());
#endif
}
