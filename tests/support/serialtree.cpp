/*
 * Builds a fake sysfs and /dev in a temporary folder. add() turns one entry into a device folder,
 * a tty record below it, and the links that join record, device and driver, then lists the record
 * under class/tty. A counter keeps most device folders apart. use() points the port look-up at the
 * result, so the tree must outlive the look-ups: its folder goes with the object.
 */
#include "serialtree.h"

#include "serial/portnames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace {

// The newline makes even an empty text one byte long, so a count of 0 or less means failure. The
// folder must exist already.
bool writeRecord(const QString &path, const QString &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8() + '\n') > 0;
}

// The target need not exist, and the text is stored as given.
bool makeLink(const QString &target, const QString &link)
{
    return QFile::link(target, link);
}

// Links between records are relative, as the kernel makes them.
bool makeRelativeLink(const QString &target, const QString &link)
{
    // From class/tty/tty0, the record devices/virtual/tty/tty0 is reached as
    // ../../devices/virtual/tty/tty0.
    const QString folder = QFileInfo(link).path();
    return QFile::link(QDir(folder).relativeFilePath(target), link);
}

} // namespace

SerialRecordTree::SerialRecordTree()
{
    // add() puts links straight into both folders, so they must exist first.
    QDir().mkpath(recordsDir());
    QDir().mkpath(nodesDir());
}

QString SerialRecordTree::recordsDir() const
{
    return sys() + QStringLiteral("/class/tty");
}

QString SerialRecordTree::nodesDir() const
{
    return m_dir.path() + QStringLiteral("/dev");
}

QString SerialRecordTree::nodePath(const QString &name) const
{
    return nodesDir() + QLatin1Char('/') + name;
}

bool SerialRecordTree::add(const QString &entry, const QString &node)
{
    // value() gives an empty string for a field left off, so short entries are fine.
    const QStringList fields = entry.split(QLatin1Char('|'));
    const QString name = fields.value(0);
    const QString kind = fields.value(1);
    // Counted before the kind is checked, so a refused entry uses up a number too.
    const int n = ++m_devices;
    QString device; // the tty's parent device, empty for none
    QString record; // the tty's own folder
    QString driver;
    if (kind == QLatin1String("usb") || kind == QLatin1String("acm")) {
        const QString usb
            = sys() + QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-%1").arg(n);
        const QString iface = usb + QStringLiteral("/1-%1:1.0").arg(n);
        QDir().mkpath(iface);
        writeRecord(usb + QStringLiteral("/idVendor"), QStringLiteral("0403"));
        writeRecord(usb + QStringLiteral("/idProduct"), QStringLiteral("6001"));
        const char *records[] = {"manufacturer", "product", "serial"};
        // "ttyUSB0|usb|Maker|-|A1" writes manufacturer and serial but no product. An empty field,
        // unlike "-", gets a record with an empty line.
        for (int i = 0; i < 3; ++i) {
            const QString value = fields.value(2 + i, QStringLiteral("-"));
            if (value != QLatin1String("-"))
                writeRecord(usb + QLatin1Char('/') + QLatin1String(records[i]), value);
        }
        if (kind == QLatin1String("usb")) {
            device = iface + QLatin1Char('/') + name;
            record = device + QStringLiteral("/tty/") + name;
            // One ".." for each folder from the device up to sys, here seven; a change to the
            // device path needs the same change here. The driver folder itself is not created, so
            // the link dangles and only its text tells the driver.
            driver = QStringLiteral("../../../../../../../bus/usb-serial/drivers/ftdi_sio");
        } else {
            // The interface itself is the device here, one level higher than for usb, hence six
            // steps up.
            device = iface;
            record = iface + QStringLiteral("/tty/") + name;
            driver = QStringLiteral("../../../../../../bus/usb/drivers/cdc_acm");
        }
    } else if (kind == QLatin1String("8250")) {
        device = sys() + QStringLiteral("/devices/pnp0/00:%1/00:%1:0/00:%1:0.0").arg(n);
        record = device + QStringLiteral("/tty/") + name;
        driver = QStringLiteral("../../../../../bus/serial-base/drivers/port");
    } else if (kind == QLatin1String("8250-old")) {
        // No number in this path: all ports of this kind share one device folder.
        device = sys() + QStringLiteral("/devices/platform/serial8250");
        record = device + QStringLiteral("/tty/") + name;
        driver = QStringLiteral("../../../bus/platform/drivers/serial8250");
    } else if (kind == QLatin1String("pl011") || kind == QLatin1String("nodriver")) {
        device = sys() + QStringLiteral("/devices/platform/fe2%1000.serial").arg(n);
        record = device + QStringLiteral("/tty/") + name;
        if (kind == QLatin1String("pl011"))
            driver = QStringLiteral("../../../bus/amba/drivers/uart-pl011");
    } else if (kind == QLatin1String("virtual")) {
        record = sys() + QStringLiteral("/devices/virtual/tty/") + name;
    } else {
        return false;
    }

    // The record lies below its device, so this makes the device folder as well, before links go
    // into it.
    bool ok = QDir().mkpath(record);
    // A second 8250-old port finds the driver link in place, and making it again would fail.
    // isSymLink() is true for a dangling link, where exists() would be false.
    if (!device.isEmpty())
        ok = ok
            && (QFileInfo(device + QStringLiteral("/driver")).isSymLink() || driver.isEmpty()
                || makeLink(driver, device + QStringLiteral("/driver")))
            && makeRelativeLink(device, record + QStringLiteral("/device"));
    // Matches 8250 and 8250-old; the other kinds get no type record.
    if (kind.startsWith(QLatin1String("8250")))
        ok = ok && writeRecord(record + QStringLiteral("/type"), fields.value(2));
    ok = ok && writeRecord(record + QStringLiteral("/dev"), QStringLiteral("188:%1").arg(n));
    // A name added before already has its link here, so adding it again gives false.
    ok = ok && makeRelativeLink(record, recordsDir() + QLatin1Char('/') + name);
    if (!node.isEmpty())
        ok = ok && makeLink(node, nodePath(name));
    return ok;
}

void SerialRecordTree::use() const
{
    TestHooks::setSerialDeviceRoots(recordsDir(), nodesDir());
}
