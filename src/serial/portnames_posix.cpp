// The serial ports on Linux: found from the kernel's tty records, "COMn" the n-th of them.
#include "serial/portnames.h"

#include <QDir>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kSystemRecords = QStringLiteral("/sys/class/tty");
const QString kSystemNodes = QStringLiteral("/dev");

// A USB device lies a few levels above its tty's device (interface, then device); the walk up
// stops after this many, or at the top of the device tree.
constexpr int kMostLevelsUp = 8;

struct DeviceRoots
{
    QString records;
    QString nodes;
};

DeviceRoots &deviceRoots()
{
    static DeviceRoots roots;
    return roots;
}

QByteArray encoded(const QString &path)
{
    return path.toLocal8Bit();
}

// The first line of a small record file, trimmed; empty when it cannot be read. Records of
// USB devices are whatever the device says about itself, so control characters are blanked.
QString readRecord(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return {};
    char buffer[256];
    ssize_t size;
    do {
        size = ::read(fd, buffer, sizeof buffer);
    } while (size < 0 && errno == EINTR);
    ::close(fd);
    if (size <= 0)
        return {};
    QString text = QString::fromUtf8(buffer, size).section(QLatin1Char('\n'), 0, 0);
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text.simplified();
}

QByteArray linkTarget(const QByteArray &path)
{
    char target[PATH_MAX];
    const ssize_t size = ::readlink(path.constData(), target, sizeof target);
    return size > 0 ? QByteArray(target, size) : QByteArray();
}

bool exists(const QByteArray &path)
{
    return ::access(path.constData(), F_OK) == 0;
}

// Where a link leads, without asking the system to resolve every step as realpath() would:
// the record links of /sys are relative and lead between real folders, so the target can be
// joined to the folder that holds the link. The path itself when it is no link; empty when
// nothing is there.
QByteArray followLink(const QByteArray &path)
{
    const QByteArray target = linkTarget(path);
    if (target.isEmpty())
        return exists(path) ? path : QByteArray();
    if (target.startsWith('/'))
        return target;
    const QByteArray folder = path.left(path.lastIndexOf('/') + 1);
    return QDir::cleanPath(QString::fromLocal8Bit(folder + target)).toLocal8Bit();
}

QByteArray lastPart(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

// The 8250 family's driver, or, from kernel 6.5 on, the port driver of the serial-base bus,
// which serves every port of the serial core.
bool isSerialCoreDriver(const QByteArray &driverLink)
{
    const QByteArray driver = lastPart(driverLink);
    return driver == "serial8250" || (driver == "port" && driverLink.contains("/serial-base/"));
}

bool isUsbDriver(const QByteArray &driverLink)
{
    return driverLink.contains("/bus/usb/") || driverLink.contains("/bus/usb-serial/");
}

// Maker, product and serial number from the USB device at or above the tty's device.
QString usbDescription(QByteArray device)
{
    for (int level = 0; level < kMostLevelsUp && device.size() > 1; ++level) {
        if (exists(device + "/idVendor")) {
            QStringList names;
            for (const char *record : {"/manufacturer", "/product"}) {
                const QString name = readRecord(device + record);
                if (!name.isEmpty())
                    names.append(name);
            }
            QString text = names.join(QLatin1Char(' '));
            const QString serial = readRecord(device + "/serial");
            if (!serial.isEmpty())
                text += (text.isEmpty() ? QStringLiteral("(%1)") : QStringLiteral(" (%1)"))
                            .arg(serial);
            return text;
        }
        if (lastPart(device) == "devices")
            break;
        device.truncate(device.lastIndexOf('/'));
    }
    return {};
}

// The port behind one tty record, or none when the record is not a serial port that is
// there: a tty without a device or driver behind it is a virtual one, and a serial core port
// of type 0 has no UART.
std::optional<SerialPort> portOf(
    const QByteArray &record, const QString &name, const QString &nodesDir)
{
    const QByteArray device = followLink(followLink(record) + "/device");
    if (device.isEmpty() || !exists(device))
        return std::nullopt;
    const QByteArray driverLink = linkTarget(device + "/driver");
    if (driverLink.isEmpty())
        return std::nullopt;
    if (isSerialCoreDriver(driverLink)) {
        bool ok = false;
        const int type = readRecord(record + "/type").toInt(&ok);
        if (!ok || type == 0)
            return std::nullopt;
    }
    // A node in a subfolder of /dev is named with '!' in place of '/'.
    QString node = name;
    node.replace(QLatin1Char('!'), QLatin1Char('/'));
    return SerialPort {nodesDir + QLatin1Char('/') + node,
        isUsbDriver(driverLink) ? usbDescription(device) : QString()};
}

struct PortKey
{
    int group = 0;
    QString prefix;
    qulonglong number = 0;
    QString name;

    auto tied() const { return std::tie(group, prefix, number, name); }
    bool operator<(const PortKey &other) const { return tied() < other.tied(); }
};

PortKey keyOf(const QString &name)
{
    PortKey key;
    key.name = name;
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

QStringList recordNames(const QString &recordsDir)
{
    QStringList names;
    DIR *dir = ::opendir(encoded(recordsDir).constData());
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            names.append(QString::fromLocal8Bit(entry->d_name));
    }
    ::closedir(dir);
    return names;
}

} // namespace

QList<SerialPort> FindSerialPorts(const QString &recordsDir, const QString &nodesDir)
{
    std::vector<std::pair<PortKey, SerialPort>> found;
    const QByteArray root = encoded(recordsDir) + '/';
    for (const QString &name : recordNames(recordsDir)) {
        if (std::optional<SerialPort> port = portOf(root + encoded(name), name, nodesDir))
            found.emplace_back(keyOf(name), std::move(*port));
    }
    std::sort(
        found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<SerialPort> ports;
    ports.reserve(qsizetype(found.size()));
    for (auto &entry : found)
        ports.append(std::move(entry.second));
    return ports;
}

void TestHooks::setSerialDeviceRoots(const QString &recordsDir, const QString &nodesDir)
{
    deviceRoots() = {recordsDir, nodesDir};
}

QList<SerialPort> CurrentSerialPorts()
{
    const DeviceRoots &roots = deviceRoots();
    return FindSerialPorts(roots.records.isEmpty() ? kSystemRecords : roots.records,
        roots.nodes.isEmpty() ? kSystemNodes : roots.nodes);
}

std::optional<SerialPort> PortForName(const QString &name, const QList<SerialPort> &ports)
{
    const int number = ComPortNumber(name);
    if (number == 0 || number > ports.size())
        return std::nullopt;
    return ports[number - 1];
}
