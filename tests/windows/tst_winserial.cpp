// The serial half of the window and the serial component on Windows, on a pair of ports that
// lead to each other: the window has COM1, the test plays the device on COM2 with the Win32
// calls themselves. Under Wine the pair is made by scripts/wine-run.sh --ports (a pair of
// pseudo-terminals, with tests/wine/ptymodem.c standing in for the modem lines and the drivers'
// exclusive access); COM3 to COM9 lead nowhere there. On a real Windows machine, a null-modem
// pair (com0com, say) as COM1 and COM2 serves the same.

#include "testsupport.h"
#include "rawport.h"

#include "app/form1.h"
#include "app/shape.h"
#include "base/exceptions.h"
#include "present/gbkmemo.h"
#include "present/hexcodec.h"
#include "serial/comm.h"
#include "serial/portnames.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

const QString kOpen = QStringLiteral("打开串口");
const QString kClose = QStringLiteral("关闭串口");

QByteArray hexOf(const QByteArray &bytes)
{
    QByteArray text;
    ByteToHexText(text, bytes);
    return text;
}

QByteArray allByteValues()
{
    QByteArray all(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        all[i] = char(i);
    return all;
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    return data;
}

double cpuSeconds()
{
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto seconds = [](const FILETIME &time) {
        return double((quint64(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

// Collects what a component delivers.
struct Received
{
    QList<QByteArray> chunks;
    QByteArray all() const
    {
        QByteArray bytes;
        for (const QByteArray &chunk : chunks)
            bytes += chunk;
        return bytes;
    }
    qsizetype size() const
    {
        qsizetype size = 0;
        for (const QByteArray &chunk : chunks)
            size += chunk.size();
        return size;
    }
    void attach(TComm &comm)
    {
        comm.OnReceiveData = [this](QObject *, const QByteArray &buffer) { chunks.append(buffer); };
    }
};

} // namespace

class TestWinSerial : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void openCloseAndReopen();
    void busyOrMissingPortShowsTheBox_data();
    void busyOrMissingPortShowsTheBox();
    void failureTextsFollowTheLinuxPattern();
    void anOpenPortIsHeldAgainstOthers();
    void allByteValuesPassBothWays();
    void lineSettingsAsTheDriverKeepsThem_data();
    void lineSettingsAsTheDriverKeepsThem();
    void sendsTheSendArea_data();
    void sendsTheSendArea();
    void sendsHundredsOfKibWhole_data();
    void sendsHundredsOfKibWhole();
    void receivesHundredsOfKibWholeWhileTheWindowIsSlow();
    void chunksAsTheComponentPromises();
    void bytesBeforeTheOpenAreNotShown();
    void closeWhileTheLineIsFullReturnsAtOnce();
    void idlePortTakesNoTime();
    void portListNamesTheSystemsPorts();

private:
    void openPort();
    void closePort();

    std::unique_ptr<MessageBoxCatcher> m_boxes;
    std::unique_ptr<RawPort> m_device;
    std::unique_ptr<TForm1> m_form;
};

void TestWinSerial::initTestCase()
{
    // The pair must be there, or nothing here means anything.
    RawPort one(QStringLiteral("COM1"));
    QVERIFY2(one.isOpen(), "no COM1: run under scripts/wine-run.sh --ports");
    DCB dcb {};
    dcb.DCBlength = sizeof dcb;
    QVERIFY2(::GetCommState(one.handle(), &dcb), "COM1 is no serial port");
}

void TestWinSerial::init()
{
    m_boxes = std::make_unique<MessageBoxCatcher>();
    m_device = std::make_unique<RawPort>(QStringLiteral("COM2"));
    QVERIFY2(m_device->isOpen(), "no COM2: run under scripts/wine-run.sh --ports");
    m_form = makeForm();
    m_form->ComboBox1->setCurrentText(QStringLiteral("COM1"));
    m_form->ComboBox3->setCurrentText(QStringLiteral("115200"));
}

void TestWinSerial::cleanup()
{
    m_form.reset();
    m_device.reset();
    m_boxes.reset();
}

void TestWinSerial::openPort()
{
    m_form->Button1->click();
    QCOMPARE(m_form->Button1->text(), kClose);
    QCOMPARE(m_form->Shape1->brushColor(), QColor(TShape::clGreen));
    QVERIFY(m_form->Comm1->isOpen());
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TestWinSerial::closePort()
{
    m_form->Button1->click();
    QCOMPARE(m_form->Button1->text(), kOpen);
    QCOMPARE(m_form->Shape1->brushColor(), QColor(TShape::clSilver));
    QVERIFY(!m_form->Comm1->isOpen());
}

void TestWinSerial::openCloseAndReopen()
{
    QCOMPARE(m_form->Button1->text(), kOpen);
    QCOMPARE(m_form->Shape1->brushColor(), QColor(TShape::clSilver));
    openPort();
    QVERIFY(m_device->write("one"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("one"));
    closePort();

    // The close has released the port: another opener has it at once, and lets it go.
    {
        RawPort other(QStringLiteral("COM1"));
        QVERIFY(other.isOpen());
    }
    TComm component;
    component.CommName = QStringLiteral("COM1");
    component.OpenPort();
    component.ClosePort();

    openPort();
    QVERIFY(m_device->write("two"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("onetwo"));
    QVERIFY(m_form->Comm1->WriteBytes("back"));
    QCOMPARE(m_device->read(4), QByteArray("back"));
    closePort();
    openPort();
    QVERIFY(m_form->Comm1->WriteBytes("again"));
    QCOMPARE(m_device->read(5), QByteArray("again"));
}

void TestWinSerial::busyOrMissingPortShowsTheBox_data()
{
    QTest::addColumn<QString>("holder");
    QTest::newRow("held by this program") << "component";
    QTest::newRow("held by another opener") << "raw";
    QTest::newRow("port that leads nowhere") << "nowhere";
    QTest::newRow("port the system does not have") << "missing";
    QTest::newRow("speed that is not a number") << "speed";
}

void TestWinSerial::busyOrMissingPortShowsTheBox()
{
    QFETCH(QString, holder);
    std::unique_ptr<TComm> component;
    std::unique_ptr<RawPort> raw;
    if (holder == "component") {
        component = std::make_unique<TComm>();
        component->CommName = QStringLiteral("COM1");
        component->OpenPort();
    } else if (holder == "raw") {
        raw = std::make_unique<RawPort>(QStringLiteral("COM1"));
        QVERIFY(raw->isOpen());
    } else if (holder == "nowhere") {
        // Listed by the system, but no serial port behind it (under the harness).
        m_form->ComboBox1->setCurrentText(QStringLiteral("COM7"));
    } else if (holder == "missing") {
        m_form->ComboBox1->setEditable(true);
        m_form->ComboBox1->setEditText(QStringLiteral("COM42"));
    } else {
        m_form->ComboBox3->setEditable(true);
        m_form->ComboBox3->setEditText(QStringLiteral("96OO"));
    }

    m_form->Button1->click();

    QCOMPARE(m_boxes->boxes.size(), 1);
    const SeenMessageBox box = m_boxes->boxes.first();
    QCOMPARE(box.title, QStringLiteral("提示"));
    QCOMPARE(box.text, QStringLiteral("未发现可用串口或被占用"));
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttonCount, 1);
    QVERIFY(box.hasOk);
    QCOMPARE(m_form->Button1->text(), kOpen);
    QCOMPARE(m_form->Shape1->brushColor(), QColor(TShape::clSilver));
    QVERIFY(!m_form->Comm1->isOpen());

    // Nothing stays held after the failure: once the holder lets go, the open succeeds.
    component.reset();
    raw.reset();
    m_form->ComboBox1->setEditable(false);
    m_form->ComboBox1->setCurrentText(QStringLiteral("COM1"));
    m_form->ComboBox3->setEditable(false);
    m_form->ComboBox3->setCurrentText(QStringLiteral("9600"));
    m_boxes->boxes.clear();
    openPort();
    QVERIFY(m_device->write("free"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("free"));
}

void TestWinSerial::failureTextsFollowTheLinuxPattern()
{
    const auto failureOf = [](const QString &name) {
        TComm component;
        component.CommName = name;
        try {
            component.OpenPort();
        } catch (const ECommsError &e) {
            return e.message();
        }
        return QStringLiteral("(opened)");
    };
    RawPort holder(QStringLiteral("COM1"));
    QVERIFY(holder.isOpen());
    QCOMPARE(failureOf(QStringLiteral("COM1")), QStringLiteral("COM1: the device is in use"));
    // "<port>: <what the system says>".
    const QString nowhere = failureOf(QStringLiteral("COM7"));
    QVERIFY2(
        nowhere.startsWith(QStringLiteral("COM7: ")) && nowhere.size() > 6, qPrintable(nowhere));
    QVERIFY2(!nowhere.contains(QLatin1Char('\n')), qPrintable(nowhere));
    QCOMPARE(failureOf(QStringLiteral("COM42")), QStringLiteral("COM42: no such serial port"));

    TComm open;
    open.CommName = QStringLiteral("COM2");
    m_device.reset();
    open.OpenPort();
    QCOMPARE(failureOf(QStringLiteral("COM2")), QStringLiteral("COM2: the device is in use"));
    try {
        open.OpenPort();
        QFAIL("a second open of an open component succeeded");
    } catch (const ECommsError &e) {
        QCOMPARE(e.message(), QStringLiteral("COM2: the port is open already"));
    }
}

void TestWinSerial::anOpenPortIsHeldAgainstOthers()
{
    openPort();
    RawPort other(QStringLiteral("COM1"));
    QVERIFY(!other.isOpen());
    QCOMPARE(other.openError(), DWORD(ERROR_ACCESS_DENIED));
    // The window's port goes on working.
    QVERIFY(m_device->write("still"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("still"));
}

void TestWinSerial::allByteValuesPassBothWays()
{
    const QByteArray all = allByteValues();
    m_form->chk_ComHex->setChecked(true);
    openPort();
    QVERIFY(m_device->write(all));
    QTRY_COMPARE(m_form->Memo1->text(), hexOf(all));
    QVERIFY(m_form->Comm1->WriteBytes(all));
    QCOMPARE(m_device->read(all.size()), all);
    QCOMPARE(m_device->readUntilQuiet(100), QByteArray());
}

void TestWinSerial::lineSettingsAsTheDriverKeepsThem_data()
{
    QTest::addColumn<QString>("speed");
    QTest::addColumn<bool>("standard");
    QTest::newRow("9600") << "9600" << true;
    QTest::newRow("300") << "300" << true;
    QTest::newRow("115200") << "115200" << true;
    QTest::newRow("43000, not a standard speed") << "43000" << false;
}

void TestWinSerial::lineSettingsAsTheDriverKeepsThem()
{
    QFETCH(QString, speed);
    QFETCH(bool, standard);
    // Start from an odd line, so that every setting has something to change.
    {
        RawPort before(QStringLiteral("COM1"), RawPort::Line::Keep);
        QVERIFY(before.isOpen());
        DCB dcb {};
        dcb.DCBlength = sizeof dcb;
        QVERIFY(::GetCommState(before.handle(), &dcb));
        dcb.BaudRate = 1200;
        dcb.ByteSize = 7;
        dcb.Parity = EVENPARITY;
        dcb.StopBits = TWOSTOPBITS;
        dcb.fOutxCtsFlow = TRUE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        dcb.fOutX = TRUE;
        dcb.fInX = TRUE;
        ::SetCommState(before.handle(), &dcb);
    }
    m_form->ComboBox3->setCurrentText(speed);
    // A speed the driver cannot make is skipped; the open succeeds all the same.
    openPort();
    // The port works at the settings it has.
    QVERIFY(m_device->write("in"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("in"));
    closePort();

    // The driver keeps the line as the window left it; the next opener sees it.
    RawPort after(QStringLiteral("COM1"), RawPort::Line::Keep);
    QVERIFY(after.isOpen());
    DCB dcb {};
    dcb.DCBlength = sizeof dcb;
    QVERIFY(::GetCommState(after.handle(), &dcb));
    if (standard)
        QCOMPARE(dcb.BaudRate, DWORD(speed.toUInt()));
    QCOMPARE(dcb.ByteSize, BYTE(8));
    QCOMPARE(dcb.Parity, BYTE(NOPARITY));
    QCOMPARE(dcb.StopBits, BYTE(ONESTOPBIT));
    QCOMPARE(DWORD(dcb.fOutxCtsFlow), DWORD(FALSE));
    QCOMPARE(DWORD(dcb.fOutX), DWORD(FALSE));
    QCOMPARE(DWORD(dcb.fInX), DWORD(FALSE));
    QVERIFY(DWORD(dcb.fRtsControl) != DWORD(RTS_CONTROL_HANDSHAKE));
}

void TestWinSerial::sendsTheSendArea_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("AB") << "AB" << false << QByteArray("AB");
    QTest::newRow("two lines") << "A\nB" << false << QByteArray("A\r\nB");
    QTest::newRow("hex 0102") << "0102" << true << QByteArray("\x01\x02", 2);
    QTest::newRow("hex 0100FF, zero byte included")
        << "0100FF" << true << QByteArray("\x01\x00\xFF", 3);
    QTest::newRow("empty area") << "" << false << QByteArray();
}

void TestWinSerial::sendsTheSendArea()
{
    QFETCH(QString, text);
    QFETCH(bool, hex);
    QFETCH(QByteArray, sent);
    openPort();

    m_form->Memo2->setPlainText(text);
    m_form->CK_send->setChecked(hex);
    m_form->Button2->click();
    // A marker behind it shows that nothing else went out in between.
    m_form->Memo2->setPlainText(QStringLiteral("Z"));
    m_form->CK_send->setChecked(false);
    m_form->Button2->click();

    const QByteArray expected = sent + "Z";
    QCOMPARE(m_device->read(expected.size()), expected);
    QCOMPARE(m_device->readUntilQuiet(100), QByteArray());
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TestWinSerial::sendsHundredsOfKibWhole_data()
{
    QTest::addColumn<bool>("hex");
    QTest::newRow("text") << false;
    QTest::newRow("hex") << true;
}

void TestWinSerial::sendsHundredsOfKibWhole()
{
    QFETCH(bool, hex);
    openPort();
    // Far more than the line's buffers hold: the send goes out in pieces as the device
    // takes them.
    QString text;
    for (int i = 0; text.size() < 300 * 1024; ++i)
        text += QString::number(i) + QLatin1Char(',');
    const QByteArray once = text.toLatin1();
    if (hex) {
        m_form->Memo2->setPlainText(QString::fromLatin1(hexOf(once)));
        m_form->CK_send->setChecked(true);
    } else {
        m_form->Memo2->setPlainText(text);
    }
    // Two quick presses: the first copy goes out whole before the second.
    m_form->Button2->click();
    m_form->Button2->click();
    const QByteArray got = m_device->read(2 * once.size(), 120000);
    QCOMPARE(got.size(), 2 * once.size());
    QVERIFY(got == once + once);
    QCOMPARE(m_device->readUntilQuiet(100), QByteArray());
}

void TestWinSerial::receivesHundredsOfKibWholeWhileTheWindowIsSlow()
{
    const QByteArray data = randomBytes(512 * 1024, 4);
    const QByteArray expected = hexOf(data);
    m_form->chk_ComHex->setChecked(true);
    openPort();

    // A window that repaints slowly: the user-interface thread is stuck 50 ms at a time.
    QTimer slowPaint;
    connect(&slowPaint, &QTimer::timeout, [] { QThread::msleep(50); });
    slowPaint.start(5);

    std::atomic<bool> written {false};
    std::thread device([&] { written = m_device->write(data, 120000); });
    // Whatever fails below, the device's thread ends before its port and buffer go.
    const auto joined = qScopeGuard([&] {
        if (device.joinable())
            device.join();
    });
    // The window gets no turn at all until the device has written everything, far more than
    // the line holds: only reading that never waits for the window lets the device go on.
    QElapsedTimer stuck;
    stuck.start();
    while (!written && stuck.elapsed() < 60000)
        QThread::msleep(10);
    QVERIFY2(written, "the device could not write while the window was busy");
    QTRY_VERIFY_WITH_TIMEOUT(m_form->Memo1->textLength() >= expected.size(), 120000);
    device.join();
    slowPaint.stop();

    const QByteArray shown = m_form->Memo1->text();
    QCOMPARE(shown.size(), expected.size());
    if (shown != expected) {
        qsizetype at = 0;
        while (shown[at] == expected[at])
            ++at;
        QFAIL(qPrintable(QStringLiteral("shown text differs from byte %1 on").arg(at / 3)));
    }
}

void TestWinSerial::chunksAsTheComponentPromises()
{
    TComm component;
    component.CommName = QStringLiteral("COM1");
    Received received;
    received.attach(component);
    component.OpenPort();

    // At most 1024 bytes a chunk, nothing lost, nothing repeated.
    const QByteArray data = randomBytes(40000, 7);
    QVERIFY(m_device->write(data));
    QTRY_COMPARE(received.size(), data.size());
    QCOMPARE(received.all(), data);
    qsizetype largest = 0;
    for (const QByteArray &chunk : std::as_const(received.chunks)) {
        QVERIFY(!chunk.isEmpty());
        QVERIFY(chunk.size() <= TComm::ChunkSize);
        largest = qMax(largest, chunk.size());
    }
    QCOMPARE(largest, TComm::ChunkSize);

    // A pause of more than the read interval ends a chunk.
    received.chunks.clear();
    QVERIFY(m_device->write("abc"));
    QTRY_COMPARE(received.size(), 3);
    QTest::qWait(200);
    QVERIFY(m_device->write("def"));
    QTRY_COMPARE(received.size(), 6);
    QCOMPARE(received.chunks, (QList<QByteArray> {"abc", "def"}));

    // What was read before the close is still delivered after it.
    received.chunks.clear();
    const QByteArray late = randomBytes(5000, 9);
    QVERIFY(m_device->write(late));
    QThread::msleep(500); // the user-interface thread is busy; the worker reads all the same
    component.ClosePort();
    QCOMPARE(received.size(), 0);
    QTRY_COMPARE(received.all(), late);
}

void TestWinSerial::bytesBeforeTheOpenAreNotShown()
{
    QVERIFY(m_device->write("early"));
    // Long enough for the pair to carry them over.
    QTest::qWait(300);
    openPort();
    QVERIFY(m_device->write("late"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("late"));
}

void TestWinSerial::closeWhileTheLineIsFullReturnsAtOnce()
{
    openPort();
    // The device reads nothing: the send fills the line and waits there.
    QVERIFY(m_form->Comm1->WriteBytes(randomBytes(1024 * 1024, 11)));
    QTest::qWait(300);
    QElapsedTimer timer;
    timer.start();
    closePort();
    QVERIFY2(timer.elapsed() < 1500, qPrintable(QStringLiteral("%1 ms").arg(timer.elapsed())));
    // What was not sent is dropped; the port is free and works again.
    m_device->readUntilQuiet(200);
    m_device.reset();
    m_device = std::make_unique<RawPort>(QStringLiteral("COM2"));
    QVERIFY(m_device->isOpen());
    openPort();
    QVERIFY(m_form->Comm1->WriteBytes("fresh"));
    QCOMPARE(m_device->read(5), QByteArray("fresh"));
    QVERIFY(m_device->write("reply"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("reply"));
}

void TestWinSerial::idlePortTakesNoTime()
{
    openPort();
    QVERIFY(m_device->write("x"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("x"));
    // Waiting for bytes is waiting, not asking again and again.
    const double before = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(1000);
    const double used = cpuSeconds() - before;
    QVERIFY2(used < 0.2 * double(wall.elapsed()) / 1000.0,
        qPrintable(QStringLiteral("%1 s of CPU in %2 ms").arg(used).arg(wall.elapsed())));
}

void TestWinSerial::portListNamesTheSystemsPorts()
{
    // "COMn" is the system's own port of that name, handed over unchanged.
    QCOMPARE(DeviceForPortName(QStringLiteral("COM1")), QStringLiteral("COM1"));
    QCOMPARE(DeviceForPortName(QStringLiteral("COM2")), QStringLiteral("COM2"));
    QCOMPARE(DeviceForPortName(QStringLiteral("COM42")), QString());
    QCOMPARE(DeviceForPortName(QStringLiteral("LPT1")), QString());
    const QList<SerialPort> ports = CurrentSerialPorts();
    QVERIFY(ports.size() >= 2);
    for (qsizetype i = 1; i < ports.size(); ++i)
        QVERIFY(ComPortNumber(ports[i - 1].device) < ComPortNumber(ports[i].device));

    // Without records of a maker the tooltip names the port alone.
    QComboBox *list = m_form->ComboBox1;
    list->showPopup();
    for (int i = 0; i < list->count(); ++i) {
        const QString name = list->itemText(i);
        const std::optional<SerialPort> port = PortForName(name, ports);
        const QString tip = list->itemData(i, Qt::ToolTipRole).toString();
        if (!port)
            QCOMPARE(tip, QString());
        else if (port->description.isEmpty())
            QCOMPARE(tip, name);
        else
            QCOMPARE(tip, name + QStringLiteral(" — ") + port->description);
    }
    list->hidePopup();
    QCOMPARE(list->itemData(0, Qt::ToolTipRole).toString().section(QLatin1Char(' '), 0, 0),
        QStringLiteral("COM1"));
}

QTEST_MAIN(TestWinSerial)
#include "tst_winserial.moc"
