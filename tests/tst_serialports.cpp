// Which device "COMn" stands for, found from a tree of tty records that the test builds, with
// pseudo-terminals as the device nodes.

#include "foreignholder.h"
#include "serialpty.h"
#include "serialtree.h"
#include "testsupport.h"

#include "present/gbkmemo.h"
#include "serial/comm.h"
#include "serial/portnames.h"

#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

#include <cerrno>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// The two captions of Button1. The tests read the state of the port from them: the first shows
// while it is closed, the second while it is open.
const QString kOpen = QStringLiteral("打开串口");
const QString kClose = QStringLiteral("关闭串口");

// Watches device nodes for opens (IN_OPEN) while it lives.
class OpenWatch
{
public:
    // Non-blocking, because opens() reads until nothing is left and would otherwise hang on the
    // last read.
    OpenWatch()
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool watch(const QString &path)
    {
        // One inotify descriptor serves several paths, so the opens of all watched nodes add up in
        // one count.
        return m_fd >= 0 && ::inotify_add_watch(m_fd, path.toLocal8Bit().constData(), IN_OPEN) >= 0;
    }
    // How many opens were seen so far.
    int opens()
    {
        // The bytes are read in place as inotify_event records, which needs their alignment.
        alignas(inotify_event) char buffer[4096];
        // Reads until the queue is empty, when read() returns -1. The count lives in the object,
        // so a later call adds to what earlier ones saw.
        for (;;) {
            const ssize_t size = ::read(m_fd, buffer, sizeof buffer);
            if (size <= 0)
                return m_opens;
            for (ssize_t at = 0; at < size;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->mask & IN_OPEN)
                    ++m_opens;
                // Records vary in length: the fixed header is followed by len bytes of name, and
                // stepping by the header alone would land inside a name.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd = -1;
    int m_opens = 0;
};

// The errno of an exclusive-minded open of the device by another, unprivileged process (0
// when it opened). Run as root, the process first gives up its rights, for root may open a
// device that is held exclusively.
int foreignOpenError(const QString &path)
{
    // Converted before the fork, because the child must not allocate memory.
    const QByteArray device = path.toLocal8Bit();
    int result[2];
    if (::pipe(result) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and _exit.
        ::close(result[0]);
        int error = 0;
        // The group goes first: once the user ID is given up, the process no longer has the right
        // to change its group. The -2 cannot be mistaken for an errno, which is positive, nor for
        // the -1 of a failed pipe.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            error = -2;
        if (error == 0) {
            // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the
            // terminal from becoming the child's controlling one.
            const int fd = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            error = fd < 0 ? errno : 0;
        }
        ::write(result[1], &error, sizeof error);
        ::_exit(0);
    }
    ::close(result[1]);
    // Stays -1 when the child ends without an answer. The parent has closed its own writing end by
    // now, so the read then meets the end of the pipe instead of waiting for ever.
    int error = -1;
    if (::read(result[0], &error, sizeof error) != sizeof error)
        error = -1;
    ::close(result[0]);
    ::waitpid(pid, nullptr, 0);
    return error;
}

// On Linux both ends of a pseudo-terminal share the line settings of the slave side, so the speed
// that the program sets on the device can be read from the master.
speed_t speedOf(const SerialPty &pty)
{
    termios tio {};
    ::tcgetattr(pty.master(), &tio);
    return ::cfgetospeed(&tio);
}

} // namespace

class TestSerialPorts : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void portsFromRecords_data();
    void portsFromRecords();
    void unreadableRecordsGiveNoPortsAndTheBox_data();
    void unreadableRecordsGiveNoPortsAndTheBox();
    void markupInUsbNamesShowsAsText();
    void heldPortKeepsItsNumber();
    void lookUpOpensNothing();
    void changesWhileOpenWaitForTheNextOpen();
    void theToolHoldsWhatItOpened();

private:
    // Two pseudo-terminals as the on-board ports ttyS0 and ttyS1, "COM1" and "COM2".
    void twoPorts();
    void openPort();

    std::unique_ptr<MessageBoxCatcher> m_boxes;
    std::unique_ptr<SerialRecordTree> m_tree;
    std::unique_ptr<SerialPty> m_firstPty;
    std::unique_ptr<SerialPty> m_secondPty;
    std::unique_ptr<TForm1> m_form;
};

void TestSerialPorts::init()
{
    m_firstPty = std::make_unique<SerialPty>();
    m_secondPty = std::make_unique<SerialPty>();
    QVERIFY(m_firstPty->isValid());
    QVERIFY(m_secondPty->isValid());
    m_boxes = std::make_unique<MessageBoxCatcher>();
    // The look-up never sees the system's own ports here, not even for a moment.
    m_tree = std::make_unique<SerialRecordTree>();
    QVERIFY(m_tree->isValid());
    m_tree->use();
    m_form = makeForm();
}

void TestSerialPorts::cleanup()
{
    // Taken down against the order of init(): first the form, which may hold a port open, then the
    // roots, and only then the tree they point to and the terminals behind it.
    m_form.reset();
    TestHooks::setSerialDeviceRoots({}, {});
    m_tree.reset();
    m_secondPty.reset();
    m_firstPty.reset();
    m_boxes.reset();
}

void TestSerialPorts::twoPorts()
{
    // The higher number is added first, so that a look-up which merely keeps the order of creation
    // would give the wrong "COM1".
    QVERIFY(m_tree->add("ttyS1|8250|4", m_secondPty->slavePath()));
    QVERIFY(m_tree->add("ttyS0|8250|4", m_firstPty->slavePath()));
}

void TestSerialPorts::openPort()
{
    // A check that fails in here ends only this helper. The test is marked as failed, but its
    // remaining lines still run.
    m_form->Button1->click();
    QCOMPARE(m_form->Button1->text(), kClose);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TestSerialPorts::portsFromRecords_data()
{
    // A record is a name, a driver and the driver's own fields, split by bars. For 8250 the field
    // is the port type; for usb and acm they are maker, product and serial number, where "-" or a
    // missing field means that the device does not tell it.
    QTest::addColumn<QStringList>("records");
    // The tooltips in "COMn" order, device paths relative to the tree's device folder.
    QTest::addColumn<QStringList>("ports");

    // USB adapters come first, then ACM devices, then on-board ports, whatever the order of the
    // records. The virtual terminals drop out, while ttyAMA0 stays although it has no type field.
    QTest::newRow("USB, ACM and on-board mixed")
        << QStringList {"ttyS0|8250|4", "ttyACM0|acm|Arduino LLC|Arduino Uno|85736323",
               "tty0|virtual", "ttyUSB0|usb|FTDI|FT232R USB UART|A10K3Z9", "ttyS1|8250|4",
               "console|virtual", "ttyAMA0|pl011", "ttyprintk|virtual"}
        << QStringList {"ttyUSB0 — FTDI FT232R USB UART (A10K3Z9)",
               "ttyACM0 — Arduino LLC Arduino Uno (85736323)", "ttyAMA0", "ttyS0", "ttyS1"};
    QTest::newRow("on-board of type 0 left out") << QStringList {"ttyS0|8250|4", "ttyS1|8250|0",
        "ttyS2|8250|0", "ttyS3|8250|2"} << QStringList {"ttyS0", "ttyS3"};
    QTest::newRow("on-board of type 0 left out, serial8250 driver") << QStringList {
        "ttyS0|8250-old|0", "ttyS1|8250-old|4", "ttyS2|8250-old|0"} << QStringList {"ttyS1"};
    // An empty type and one that is not a number count like type 0; 16 shows that a type may have
    // two digits.
    QTest::newRow("on-board whose type says nothing left out")
        << QStringList {"ttyS0|8250|", "ttyS1|8250|x", "ttyS2|8250|16"} << QStringList {"ttyS2"};
    QTest::newRow("device without a driver left out")
        << QStringList {"ttyS4|nodriver", "ttyUSB0|usb"} << QStringList {"ttyUSB0"};
    // The number is compared as a number. Compared as text, "ttyS10" would come before "ttyS2".
    QTest::newRow("2 before 10 in every group")
        << QStringList {"ttyUSB10|usb", "ttyS10|8250|4", "ttyACM10|acm", "ttyUSB2|usb",
               "ttyS2|8250|4", "ttyACM2|acm"}
        << QStringList {"ttyUSB2", "ttyUSB10", "ttyACM2", "ttyACM10", "ttyS2", "ttyS10"};
    QTest::newRow("on-board by name, then number") << QStringList {"ttyS1|8250|4", "ttyAMA1|pl011",
        "ttyS0|8250|4", "ttyAMA0|pl011"} << QStringList {"ttyAMA0", "ttyAMA1", "ttyS0", "ttyS1"};
    // The look-up must return all ten, although the list of the form has fewer rows. The loop in
    // portsFromRecords() therefore runs over the rows of the list, not over the expected ports.
    QTest::newRow("more ports than the list shows")
        << QStringList {"ttyS0|8250|4", "ttyS1|8250|4", "ttyS2|8250|4", "ttyS3|8250|4",
               "ttyS4|8250|4", "ttyS5|8250|4", "ttyS6|8250|4", "ttyS7|8250|4", "ttyS8|8250|4",
               "ttyUSB0|usb"}
        << QStringList {"ttyUSB0", "ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS4", "ttyS5", "ttyS6",
               "ttyS7", "ttyS8"};
    QTest::newRow("no serial port")
        << QStringList {"tty0|virtual", "ttyS0|8250|0"} << QStringList {};
    QTest::newRow("USB maker and product, no serial number") << QStringList {
        "ttyUSB0|usb|FTDI|FT232R USB UART"} << QStringList {"ttyUSB0 — FTDI FT232R USB UART"};
    QTest::newRow("USB product and serial number, no maker")
        << QStringList {"ttyUSB0|usb|-|CP2102 USB to UART Bridge Controller|0001"}
        << QStringList {"ttyUSB0 — CP2102 USB to UART Bridge Controller (0001)"};
    QTest::newRow("USB maker alone")
        << QStringList {"ttyACM0|acm|Espressif"} << QStringList {"ttyACM0 — Espressif"};
    // The serial number keeps its parentheses when it stands alone, and the dash still parts it
    // from the device.
    QTest::newRow("USB serial number alone")
        << QStringList {"ttyUSB0|usb|-|-|A10"} << QStringList {"ttyUSB0 — (A10)"};
    QTest::newRow("USB without names")
        << QStringList {"ttyUSB0|usb", "ttyACM0|acm|-|-|-"} << QStringList {"ttyUSB0", "ttyACM0"};
    // Names of blanks alone count as missing, so no dash is left hanging after the device.
    QTest::newRow("USB names that are blank")
        << QStringList {"ttyUSB0|usb| | |  "} << QStringList {"ttyUSB0"};
    // The tab and the 0x01 inside a name each become one blank. At the ends of a name, blanks and
    // control characters are cut off, so "7\r" shows as 7.
    QTest::newRow("USB names with control characters and blanks")
        << QStringList {"ttyUSB0|usb|  ACME\tCorp |Box\x01One\x7f|7\r"}
        << QStringList {"ttyUSB0 — ACME Corp Box One (7)"};
}

void TestSerialPorts::portsFromRecords()
{
    QFETCH(QStringList, records);
    QFETCH(QStringList, ports);
    for (const QString &record : records)
        QVERIFY2(m_tree->add(record), qPrintable(record));
    const QString dev = m_tree->nodesDir() + QLatin1Char('/');
    QStringList expected;
    for (const QString &port : ports)
        expected.append(dev + port);

    QStringList tips;
    for (const SerialPort &port : FindSerialPorts(m_tree->recordsDir(), m_tree->nodesDir()))
        tips.append(PortToolTip(port));
    QCOMPARE(tips, expected);

    // The list shows the same, and "COMn" opens the n-th.
    QComboBox *list = m_form->ComboBox1;
    // The records were added after init() made the form, so the tips must come from a look-up
    // later than that.
    list->showPopup();
    for (int i = 0; i < list->count(); ++i) {
        // Past the last port value(i) yields an empty string, so a row without a port must have no
        // tip, and its name must give no device.
        QCOMPARE(list->itemData(i, Qt::ToolTipRole).toString(), expected.value(i));
        // Cuts the tip at the dash: "…/ttyUSB0 — FTDI FT232R USB UART" leaves "…/ttyUSB0". A tip
        // without a dash is the device path already.
        QCOMPARE(DeviceForPortName(list->itemText(i)),
            expected.value(i).section(QStringLiteral(" — "), 0, 0));
    }
    list->hidePopup();
}

void TestSerialPorts::unreadableRecordsGiveNoPortsAndTheBox_data()
{
    QTest::addColumn<QString>("records");
    QTest::newRow("no such folder") << "/no/such/folder";
    QTest::newRow("a file, not a folder") << "class/tty/ttyS0/type";
}

void TestSerialPorts::unreadableRecordsGiveNoPortsAndTheBox()
{
    QFETCH(QString, records);
    twoPorts();
    // Two steps up from the records folder lies the folder that holds "class", so the relative row
    // names the type file of the ttyS0 that twoPorts() has just added.
    if (!records.startsWith(QLatin1Char('/')))
        records = m_tree->recordsDir() + QStringLiteral("/../../") + records;
    TestHooks::setSerialDeviceRoots(records, m_tree->nodesDir());

    QCOMPARE(CurrentSerialPorts(), QList<SerialPort>());
    m_form->ComboBox1->showPopup();
    QCOMPARE(m_form->ComboBox1->itemData(0, Qt::ToolTipRole).toString(), QString());
    m_form->ComboBox1->hidePopup();

    // The failed look-up must end in the same box as a port in use, with the button and the
    // component still in the closed state.
    m_form->Button1->click();
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes.first().text, QStringLiteral("未发现可用串口或被占用"));
    QCOMPARE(m_form->Button1->text(), kOpen);
    QVERIFY(!m_form->Comm1->isOpen());
}

void TestSerialPorts::markupInUsbNamesShowsAsText()
{
    // These names are whatever the device reports, and a tooltip that looks like HTML is drawn as
    // HTML by Qt.
    QVERIFY(m_tree->add("ttyUSB0|usb|<b>ACME</b>|<img src=\"x.png\">"));
    const QString plain = m_tree->nodesDir() + "/ttyUSB0 — <b>ACME</b> <img src=\"x.png\">";
    QCOMPARE(PortToolTip(CurrentSerialPorts().value(0)), plain);

    m_form->ComboBox1->showPopup();
    const QString tip = m_form->ComboBox1->itemData(0, Qt::ToolTipRole).toString();
    m_form->ComboBox1->hidePopup();
    // Renders the tip as a tooltip would. Markup left unescaped would be taken as tags here and be
    // lost from the plain text.
    QTextDocument shown;
    shown.setHtml(tip);
    QCOMPARE(shown.toPlainText(), plain);
}

void TestSerialPorts::heldPortKeepsItsNumber()
{
    twoPorts();
    ForeignHolder holder(m_firstPty->slavePath());
    QVERIFY(holder.holding());
    if (!holder.seenHeld())
        QSKIP("nothing on this system can tell that the device is held (qemu-user, as root)");
    // A port that is in use must still be counted. If it were skipped, "COM1" would mean ttyS1 and
    // the user would talk to the wrong device.
    QCOMPARE(DeviceForPortName(QStringLiteral("COM1")), m_tree->nodePath("ttyS0"));
    QCOMPARE(DeviceForPortName(QStringLiteral("COM2")), m_tree->nodePath("ttyS1"));

    m_form->ComboBox1->setCurrentText(QStringLiteral("COM1"));
    m_form->Button1->click();
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes.first().text, QStringLiteral("未发现可用串口或被占用"));
    QCOMPARE(m_form->Button1->text(), kOpen);
    // Cleared because openPort() requires that no box was shown.
    m_boxes->boxes.clear();

    m_form->ComboBox1->setCurrentText(QStringLiteral("COM2"));
    openPort();
    QVERIFY(m_secondPty->write("second"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("second"));
    QCOMPARE(m_firstPty->readUntilQuiet(50), QByteArray());
}

void TestSerialPorts::lookUpOpensNothing()
{
    twoPorts();
    SerialPty third;
    QVERIFY(third.isValid());
    QVERIFY(m_tree->add("ttyUSB0|usb|FTDI|FT232R USB UART|A10K3Z9", third.slavePath()));
    OpenWatch watch;
    // The watches start before the first look-up and after the nodes exist, since inotify can only
    // watch a path that is there.
    for (const char *name : {"ttyS0", "ttyS1", "ttyUSB0"})
        QVERIFY(watch.watch(m_tree->nodePath(QLatin1String(name))));

    QCOMPARE(CurrentSerialPorts().size(), 3);
    // The USB port comes first, so the three names stand for ttyUSB0, ttyS0 and ttyS1.
    QCOMPARE(DeviceForPortName(QStringLiteral("COM3")), m_tree->nodePath("ttyS1"));
    m_form->ComboBox1->showPopup();
    QCOMPARE(m_form->ComboBox1->itemData(2, Qt::ToolTipRole).toString(), m_tree->nodePath("ttyS1"));
    m_form->ComboBox1->hidePopup();
    // A new form covers the look-ups made while a window is being built.
    m_form = makeForm();
    QCOMPARE(watch.opens(), 0);

    // The watch does see an open.
    m_form->ComboBox1->setCurrentText(QStringLiteral("COM3"));
    openPort();
    QTRY_VERIFY(watch.opens() > 0);
}

void TestSerialPorts::changesWhileOpenWaitForTheNextOpen()
{
    twoPorts();
    openPort();
    QCOMPARE(speedOf(*m_firstPty), speed_t(B9600));

    // The new port and speed are only chosen here. The open connection must keep its 9600 baud and
    // go on sending and receiving on the first terminal.
    m_form->ComboBox1->setCurrentText(QStringLiteral("COM2"));
    m_form->ComboBox3->setCurrentText(QStringLiteral("115200"));
    QCOMPARE(speedOf(*m_firstPty), speed_t(B9600));
    m_form->Memo2->setPlainText(QStringLiteral("still"));
    m_form->Button2->click();
    QCOMPARE(m_firstPty->read(5), QByteArray("still"));
    QVERIFY(m_firstPty->write("first"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("first"));
    QCOMPARE(m_secondPty->readUntilQuiet(50), QByteArray());

    m_form->Button1->click();
    QCOMPARE(m_form->Button1->text(), kOpen);
    // This click opens anew and takes up both choices at once: the second terminal, at 115200.
    openPort();
    QCOMPARE(speedOf(*m_secondPty), speed_t(B115200));
    m_form->Memo2->setPlainText(QStringLiteral("now"));
    m_form->Button2->click();
    QCOMPARE(m_secondPty->read(3), QByteArray("now"));
    QCOMPARE(m_firstPty->readUntilQuiet(50), QByteArray());
}

void TestSerialPorts::theToolHoldsWhatItOpened()
{
    twoPorts();
    // Anyone may open the device as far as its rights go, so that only the hold keeps them out.
    QCOMPARE(::chmod(m_firstPty->slavePath().toLocal8Bit().constData(), 0666), 0);
    openPort();
    // EBUSY is the kernel's answer for a terminal held exclusively; missing rights would give
    // EACCES instead.
    QCOMPARE(foreignOpenError(m_firstPty->slavePath()), EBUSY);

    m_form->Button1->click();
    QCOMPARE(m_form->Button1->text(), kOpen);
    // Closing must lift the hold as well, or the device would stay barred to other programs.
    QCOMPARE(foreignOpenError(m_firstPty->slavePath()), 0);
}

QTEST_MAIN(TestSerialPorts)
#include "tst_serialports.moc"
