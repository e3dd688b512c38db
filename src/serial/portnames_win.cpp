// The serial ports on Windows: "COMn" is the system's port of that name. The system's serial
// device map lists every port that a driver has made; Plug and Play knows what stands behind
// the ports it manages (maker, product, the USB serial number). No port is opened to find them.
#include "serial/portnames.h"

#include <QMap>
#include <QStringList>

#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <iterator>

namespace {

// The Ports device class and the serial port interface; given here so that no GUID library
// is needed.
constexpr GUID kPortsClass
    = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kComPortInterface
    = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

// A USB device lies a level or two above the port's device (interface, or the driver's own
// bus); the walk up stops after this many.
constexpr int kMostLevelsUp = 3;

// Texts that drivers and devices give about themselves: control characters blanked.
QString cleaned(QString text)
{
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text.simplified();
}

QString fromWide(const wchar_t *text, qsizetype most)
{
    qsizetype length = 0;
    while (length < most && text[length] != 0)
        ++length;
    return QString::fromWCharArray(text, length);
}

// "COM3" for a port name that the list can offer, 0 otherwise.
int numberOf(const QString &portName)
{
    return ComPortNumber(portName.trimmed().toUpper());
}

// The ports in the system's serial device map, by number.
void addMappedPorts(QMap<int, SerialPort> &ports)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(
            HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key)
        != ERROR_SUCCESS)
        return;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD nameLength = DWORD(std::size(name));
        wchar_t data[64] = {};
        DWORD dataSize = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG result = ::RegEnumValueW(key, index, name, &nameLength, nullptr, &type,
            reinterpret_cast<BYTE *>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS || type != REG_SZ)
            continue;
        const QString portName = fromWide(data, qsizetype(dataSize / sizeof(wchar_t)));
        if (const int number = numberOf(portName))
            ports.insert(number, SerialPort {QStringLiteral("COM%1").arg(number), QString()});
    }
    ::RegCloseKey(key);
}

QString deviceProperty(HDEVINFO devices, SP_DEVINFO_DATA &device, DWORD property)
{
    wchar_t buffer[512] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(devices, &device, property, &type,
            reinterpret_cast<BYTE *>(buffer), sizeof buffer - sizeof(wchar_t), nullptr)
        || type != REG_SZ)
        return {};
    return cleaned(fromWide(buffer, qsizetype(std::size(buffer))));
}

QString portNameOf(HDEVINFO devices, SP_DEVINFO_DATA &device)
{
    const HKEY key
        = ::SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE)
        return {};
    wchar_t data[64] = {};
    DWORD dataSize = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    QString name;
    if (::RegQueryValueExW(
            key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(data), &dataSize)
            == ERROR_SUCCESS
        && type == REG_SZ)
        name = fromWide(data, qsizetype(dataSize / sizeof(wchar_t)));
    ::RegCloseKey(key);
    return name;
}

QString instanceIdOf(DEVINST instance)
{
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (::CM_Get_Device_IDW(instance, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
        return {};
    return fromWide(id, MAX_DEVICE_ID_LEN);
}

// The serial number of the USB device at or above the port's device: the last part of a USB
// device's instance id, when the device gave one (the system makes up ids with '&' in them
// for devices that give none).
QString usbSerialNumber(DEVINST instance)
{
    for (int level = 0; level <= kMostLevelsUp; ++level) {
        const QString id = instanceIdOf(instance);
        if (id.startsWith(QLatin1String("USB\\"), Qt::CaseInsensitive)) {
            const QString last = id.section(QLatin1Char('\\'), -1);
            if (!last.isEmpty() && !last.contains(QLatin1Char('&')))
                return cleaned(last);
        }
        DEVINST parent = 0;
        if (::CM_Get_Parent(&parent, instance, 0) != CR_SUCCESS)
            break;
        instance = parent;
    }
    return {};
}

// Maker, product and "(serial number)" of a Plug and Play port, as far as the system has them.
QString descriptionOf(HDEVINFO devices, SP_DEVINFO_DATA &device, int number)
{
    QStringList names;
    const QString maker = deviceProperty(devices, device, SPDRP_MFG);
    // "(Standard port types)" names no maker.
    if (!maker.isEmpty() && !maker.startsWith(QLatin1Char('(')))
        names.append(maker);
    QString product = deviceProperty(devices, device, SPDRP_DEVICEDESC);
    if (product.isEmpty()) {
        // "USB Serial Port (COM3)": the port's name is said already.
        product = deviceProperty(devices, device, SPDRP_FRIENDLYNAME);
        const QString suffix = QStringLiteral(" (COM%1)").arg(number);
        if (product.endsWith(suffix, Qt::CaseInsensitive))
            product.chop(suffix.size());
    }
    if (!product.isEmpty())
        names.append(product);
    QString text = names.join(QLatin1Char(' '));
    const QString serial = usbSerialNumber(device.DevInst);
    if (!serial.isEmpty())
        text += (text.isEmpty() ? QStringLiteral("(%1)") : QStringLiteral(" (%1)")).arg(serial);
    return text;
}

// The ports that Plug and Play knows, with what it knows about them.
void addPlugAndPlayPorts(QMap<int, SerialPort> &ports, const GUID &guid, DWORD flags)
{
    const HDEVINFO devices = ::SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags | DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA device {};
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        const int number = numberOf(portNameOf(devices, device));
        if (number == 0)
            continue;
        SerialPort &port = ports[number];
        port.device = QStringLiteral("COM%1").arg(number);
        if (port.description.isEmpty())
            port.description = descriptionOf(devices, device, number);
    }
    ::SetupDiDestroyDeviceInfoList(devices);
}

} // namespace

QList<SerialPort> CurrentSerialPorts()
{
    QMap<int, SerialPort> ports;
    addMappedPorts(ports);
    addPlugAndPlayPorts(ports, kComPortInterface, DIGCF_DEVICEINTERFACE);
    addPlugAndPlayPorts(ports, kPortsClass, 0);
    return ports.values();
}

std::optional<SerialPort> PortForName(const QString &name, const QList<SerialPort> &ports)
{
    const int number = ComPortNumber(name);
    if (number == 0)
        return std::nullopt;
    for (const SerialPort &port : ports) {
        if (numberOf(port.device) == number)
            return port;
    }
    return std::nullopt;
}

void TestHooks::setSerialDeviceRoots(const QString &, const QString &)
{
    // Windows has no tty records or device folders to stand in for.
}
