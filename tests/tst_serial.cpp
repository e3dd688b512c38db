// The serial half of the window on a pseudo-terminal, with the test playing the device.

#include "failingnew.h"
#include "foreignholder.h"
#include "serialpty.h"
#include "serialtree.h"
#include "testsupport.h"

#include "app/shape.h"
#include "present/gbkmemo.h"
#include "present/hexcodec.h"
#include "serial/comm.h"
#include "serial/portnames.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>

namespace {

// The tests read Button1's caption as the window's own word on its state: this one while closed,
// kClose while open.
const QString kOpen = QStringLiteral("打开串口");
const QString kClose = QStringLiteral("关闭串口");

// Expected text comes from the program's own converter, three characters a byte: "AB" gives "41 42
// ". The literal rows in showsReceivedBytes_data pin that format independently.
QByteArray hexOf(const QByteArray &bytes)
{
    QByteArray text;
    ByteToHexText(text, bytes);
    return text;
}

// Counts the processor time of all threads in the process, so a worker thread that spins shows up
// here even while the test's own thread sleeps. 2 s and 500000000 ns give 2.5.
double cpuSeconds()
{
    timespec ts {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The kernel's termios2, which carries speeds that have no B constant.
struct LineSettings2
{
    // Order and widths have to match the kernel's layout: the kernel fills this memory directly,
    // and the size of the struct is part of the request number below.
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    // The length is the kernel's, shorter than the array in the C library's termios; with another
    // length both speeds would be read from the wrong place.
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
// _IOR packs the direction, the letter, the number and the size of LineSettings2 into one value,
// so a changed field there also changes which request is made.
const unsigned long kGetLineSettings2 = _IOR('T', 0x2A, LineSettings2);
#ifndef BOTHER
// Stored in the speed bits of c_cflag, this value says that the real speed is the plain number in
// c_ospeed.
#define BOTHER 0010000
#endif

} // namespace

// Each test drives the real window through its widgets and plays the device on the master side of
// a pseudo-terminal, whose slave side the window opens as COM1. Sends are checked by reading the
// master, receiving by writing to it and waiting for Memo1, since the bytes arrive through the
// event loop. init() and cleanup() give every data row a fresh window and pseudo-terminal, so no
// row depends on an earlier one.
class TestSerial : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void openCloseAndReopen();
    void busyOrMissingDeviceShowsTheBox_data();
    void busyOrMissingDeviceShowsTheBox();
    void lineSettingsAsThePseudoTerminalShowsThem_data();
    void lineSettingsAsThePseudoTerminalShowsThem();
    void sendsTheSendArea_data();
    void sendsTheSendArea();
    void sendsMoreThan65535BytesWhole();
    void sendWithoutMemoryWaitsAndReadingGoesOn_data();
    void sendWithoutMemoryWaitsAndReadingGoesOn();
    void sendWhileClosedDoesNothing();
    void showsReceivedBytes_data();
    void showsReceivedBytes();
    void bytesBeforeTheOpenAreNotShown();
    void vanishingDeviceShowsNothingAndReopens();
    void portListTooltipsNameTheDevices();
    void floodArrivesWholeWhileTheWindowIsSlow();

private:
    void openPort();

    // Declared in the order init() fills them, so that plain destruction also takes the window
    // down before the device and the device before the catcher.
    std::unique_ptr<MessageBoxCatcher> m_boxes;
    std::unique_ptr<PtyPort> m_pty;
    std::unique_ptr<TForm1> m_form;
};

// The catcher comes first, so that it is in place for a box shown as early as the window's
// construction. If the pseudo-terminal is invalid, the check returns before m_form exists, and Qt
// Test then leaves out the test body, which would use the null pointer.
void TestSerial::init()
{
    m_boxes = std::make_unique<MessageBoxCatcher>();
    m_pty = std::make_unique<PtyPort>();
    QVERIFY(m_pty->isValid());
    m_form = makeForm();
}

// The reverse of init(): the window goes while its device still exists, and the catcher stays
// until nothing is left that could show a box.
void TestSerial::cleanup()
{
    m_form.reset();
    m_pty.reset();
    m_boxes.reset();
}

// Expects a closed port and no box caught so far, as the same button also closes. A failed check
// returns from this helper only: the test is marked as failed, but its caller runs on.
void TestSerial::openPort()
{
    m_form->Button1->click();
    QCOMPARE(m_form->Button1->text(), kClose);
    QVERIFY(m_boxes->boxes.isEmpty());
}

// Caption, colour and the component's own state are compared at every step, because the three
// could drift apart.
void TestSerial::openCloseAndReopen()
{
    QCOMPARE(m_form->Button1->text(), kOpen);
    QCOMPARE(m_form->Shape1->brushColor(), QColor(TShape::clSilver));
    QVERIFY(!m_form->Comm1->isOpen());

    openPort();
    QCOMPARE(m_form->Shape1->brushColor(), QColor(TShape::clGreen));
    QVERIFY(m_form->Comm1->isOpen());

    m_form->Button1->click();
    QCOMPARE(m_form->Button1->text(), kOpen);
    QCOMPARE(m_form->Shape1->brushColor(), QColor(TShape::clSilver));
    QVERIFY(!m_form->Comm1->isOpen());

    // The close has released the device: another component takes it at once.
    TComm other;
    other.CommName = QStringLiteral("COM1");
    other.OpenPort();
    // The window opens the same device next, and a port held by another component of this program
    // makes that open fail, as the first row of the busy test shows.
    other.ClosePort();

    // Bytes have to arrive as well: the caption alone would not show that reading started again
    // after the reopen.
    openPort();
    QVERIFY(m_pty->write("ok"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("ok"));
    QVERIFY(m_boxes->boxes.isEmpty());
}

// Different reasons for a failed open, all of which have to end in the same single box. The last
// row is handled by the final else of the test.
void TestSerial::busyOrMissingDeviceShowsTheBox_data()
{
    QTest::addColumn<QString>("holder");
    QTest::newRow("held by this program") << "component";
    QTest::newRow("held by another process") << "process";
    QTest::newRow("no such port") << "missing";
    QTest::newRow("not a serial device") << "not a tty";
    QTest::newRow("speed that is not a number") << "speed";
}

// Sets up one obstacle, clicks, checks the box and the unchanged window, then removes the obstacle
// and opens the same window successfully.
void TestSerial::busyOrMissingDeviceShowsTheBox()
{
    QFETCH(QString, holder);
    std::unique_ptr<TComm> component;
    std::unique_ptr<ForeignHolder> process;
    if (holder == "component") {
        component = std::make_unique<TComm>();
        component->CommName = QStringLiteral("COM1");
        component->OpenPort();
    } else if (holder == "process") {
        process = std::make_unique<ForeignHolder>(m_pty->slavePath());
        QVERIFY(process->holding());
        if (!process->seenHeld())
            QSKIP("nothing on this system can tell that the device is held (qemu-user, as root)");
    } else if (holder == "missing") {
        m_form->ComboBox1->setCurrentText(QStringLiteral("COM2"));
    } else if (holder == "not a tty") {
        // This takes the place of COM1. It opens like any file but refuses terminal settings, so a
        // successful open() alone must not count as an open port.
        m_pty->ports().set({QStringLiteral("/dev/null")});
    } else {
        // Only an editable box accepts text that is not in its list. The two last characters are
        // letters O, so the text does not convert to a number.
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
    process.reset();
    // From here everything is put back whichever obstacle was set; for the others these lines
    // change nothing.
    m_pty->ports().set({m_pty->slavePath()});
    m_form->ComboBox1->setCurrentText(QStringLiteral("COM1"));
    // Made fixed again before the text is set, so that setCurrentText selects the list entry 9600
    // and does not merely fill an edit field.
    m_form->ComboBox3->setEditable(false);
    m_form->ComboBox3->setCurrentText(QStringLiteral("9600"));
    // openPort() insists on an empty list, so the box checked above has to be dropped first.
    m_boxes->boxes.clear();
    openPort();
}

// The expected value is the speed's B constant. 43000 has none, so that row expects BOTHER, and
// the test compares the number itself separately.
void TestSerial::lineSettingsAsThePseudoTerminalShowsThem_data()
{
    QTest::addColumn<QString>("speed");
    QTest::addColumn<uint>("expected");
    QTest::newRow("9600") << "9600" << uint(B9600);
    QTest::newRow("300") << "300" << uint(B300);
    QTest::newRow("115200") << "115200" << uint(B115200);
    QTest::newRow("43000, not a standard speed") << "43000" << uint(BOTHER);
}

// Sets the slave to the opposite of what is wanted, lets the window open it, and reads the outcome
// from the master. The settings are checked flag by flag, then by sending every byte value in both
// directions.
void TestSerial::lineSettingsAsThePseudoTerminalShowsThem()
{
    QFETCH(QString, speed);
    QFETCH(uint, expected);
    if (expected == BOTHER) {
        // Asked before anything is changed, so that a system without this request skips the row
        // and does not fail at the later comparison.
        LineSettings2 probe {};
        if (::ioctl(m_pty->master(), kGetLineSettings2, &probe) != 0)
            QSKIP("this system does not pass on requests for speeds by number (qemu-user)");
    }
    // Start from a cooked, odd line, so that every setting has something to change.
    {
        // O_NOCTTY keeps the device from becoming the test's controlling terminal. The settings
        // made here outlast the close below because the master stays open.
        const int slave = ::open(m_pty->slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        QVERIFY(slave >= 0);
        termios tio;
        ::tcgetattr(slave, &tio);
        tio.c_iflag |= IXON | IXOFF | ICRNL | ISTRIP;
        tio.c_oflag |= OPOST | ONLCR;
        tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        // The size bits are cleared first because CS8 contains the bit of CS7: adding CS7 to a
        // line at CS8 would leave it at CS8, and the check for eight bits would prove nothing.
        tio.c_cflag = (tio.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
        ::cfsetspeed(&tio, B1200);
        ::tcsetattr(slave, TCSANOW, &tio);
        ::close(slave);
    }
    m_form->ComboBox3->setCurrentText(speed);
    openPort();

    // The master side reports the slave's line settings.
    termios tio;
    QCOMPARE(::tcgetattr(m_pty->master(), &tio), 0);
    QCOMPARE(uint(::cfgetospeed(&tio)), expected);
    QCOMPARE(uint(::cfgetispeed(&tio)), expected);
    // The ordinary calls can only say BOTHER here; the termios2 request gives the number, 43000.
    if (expected == BOTHER) {
        LineSettings2 tio2 {};
        QCOMPARE(::ioctl(m_pty->master(), kGetLineSettings2, &tio2), 0);
        QCOMPARE(uint(tio2.c_ospeed), speed.toUInt());
    }
    QCOMPARE(tio.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
    QVERIFY(tio.c_cflag & CREAD);
    QVERIFY(tio.c_cflag & CLOCAL);
    // Each of these would alter or swallow data: ICRNL turns 0Dh into 0Ah, ISTRIP turns B4h into
    // 34h, and IXON takes 11h and 13h for itself.
    QCOMPARE(
        tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK), tcflag_t(0));
    // Without OPOST the other output flags have no effect, so ONLCR needs no check of its own.
    QCOMPARE(tio.c_oflag & OPOST, tcflag_t(0));
    // ICANON would hold input back until a line ends, ECHO would return received bytes to the
    // device, and ISIG would turn 03h into a signal.
    QCOMPARE(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t(0));

    // Every byte value passes unchanged both ways.
    QByteArray all(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        all[i] = char(i);
    // Text display skips zero bytes, so only the hex display can show all 256 values, as 768
    // characters.
    m_form->chk_ComHex->setChecked(true);
    QVERIFY(m_pty->write(all));
    QTRY_COMPARE(m_form->Memo1->text(), hexOf(all));
    QVERIFY(m_form->Comm1->WriteBytes(all));
    QCOMPARE(m_pty->read(all.size()), all);
}

// The rows give a length wherever the bytes are binary, since a QByteArray made from a bare
// literal ends at its first zero byte. A line break in the area goes out as 0Dh 0Ah, GBK
// characters as two bytes each, and a lone hex digit as nothing.
void TestSerial::sendsTheSendArea_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("AB") << "AB" << false << QByteArray("AB");
    QTest::newRow("two lines") << "A\nB" << false << QByteArray("A\r\nB");
    QTest::newRow("GBK text") << "打开" << false << QByteArray("\xB4\xF2\xBF\xAA");
    QTest::newRow("hex 0102") << "0102" << true << QByteArray("\x01\x02", 2);
    QTest::newRow("hex 0100FF, zero byte included")
        << "0100FF" << true << QByteArray("\x01\x00\xFF", 3);
    QTest::newRow("hex 00FF") << "00FF" << true << QByteArray("\x00\xFF", 2);
    QTest::newRow("hex with blanks and lines")
        << "01 02\n0A" << true << QByteArray("\x01\x02\x0A", 3);
    QTest::newRow("empty area") << "" << false << QByteArray();
    QTest::newRow("empty area, hex") << "" << true << QByteArray();
    QTest::newRow("hex of one digit") << "7" << true << QByteArray();
}

// For the row "7" in hex the device must read just "Z": any byte made from the lone digit would
// come before the marker.
void TestSerial::sendsTheSendArea()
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
    QCOMPARE(m_pty->read(expected.size()), expected);
    // Catches surplus bytes after the marker, which the read of an exact count would leave
    // unnoticed.
    QCOMPARE(m_pty->readUntilQuiet(100), QByteArray());
    QCOMPARE(m_form->Memo1->text(), QByteArray());
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TestSerial::sendWithoutMemoryWaitsAndReadingGoesOn_data()
{
    QTest::addColumn<bool>("hex");
    QTest::newRow("text") << false;
    QTest::newRow("hex, converted while it goes") << true;
}

// Round n lets n allocations through and fails the next one. The send must still go out complete
// and reading must go on. The loop ends at the first round in which the send needs no more than n
// allocations and the hook is left unused.
void TestSerial::sendWithoutMemoryWaitsAndReadingGoesOn()
{
    QFETCH(bool, hex);
    openPort();
    m_form->CK_send->setChecked(hex);
    m_form->Memo2->setPlainText(hex ? QStringLiteral("6F 75 74") : QStringLiteral("out"));
    QByteArray shown;
    // The checks below return from the middle of the loop; without this guard the hook would stay
    // armed and fail an allocation in a later test.
    const auto disarm = qScopeGuard([] { TestHooks::failAllocationAfter(-1); });
    // Each allocation of the worker's taking the send fails in turn, until one send finds
    // none to fail.
    for (int n = 0; n < 8; ++n) {
        TestHooks::failAllocationAfter(n);
        m_form->Button2->click();
        // The send waits for memory and then goes out whole.
        QCOMPARE(m_pty->read(3), QByteArray("out"));
        // Has to be read before the next line disarms the hook. Still armed means that no
        // allocation failed in this round.
        const bool failed = !TestHooks::allocationArmed();
        TestHooks::failAllocationAfter(-1);
        // Reading never stopped for it, and nothing was reported.
        const QByteArray in = "in" + QByteArray::number(n);
        QVERIFY(m_pty->write(in));
        // Memo1 is never cleared between rounds, so it holds "in0", then "in0in1" and so on; a
        // chunk lost in an earlier round would show in every later one.
        shown += in;
        QTRY_COMPARE(m_form->Memo1->text(), shown);
        QVERIFY(m_boxes->boxes.isEmpty());
        if (!failed) {
            // At least the first allocation was there to fail.
            QVERIFY(n > 0);
            return;
        }
    }
    // Eight rounds cover up to seven allocations. If taking a send comes to need more, the bound
    // of the loop has to grow with it.
    QFAIL("every allocation of the send failed");
}

// 65535 is the largest 16-bit count. Both ways of sending are tried above it, as is a second send
// queued behind one still going out.
void TestSerial::sendsMoreThan65535BytesWhole()
{
    openPort();
    QString text;
    // Counting up, "0,1,2,", makes the text differ from place to place, so that a lost, repeated
    // or swapped stretch cannot compare equal as it could with one repeated character.
    for (int i = 0; text.size() < 70000; ++i)
        text += QString::number(i) + QLatin1Char(',');
    m_form->Memo2->setPlainText(text);
    // Two quick presses: the first copy goes out whole before the second.
    m_form->Button2->click();
    m_form->Button2->click();
    const QByteArray once = text.toLatin1();
    QCOMPARE(m_pty->read(2 * once.size(), 30000), once + once);

    // 66000 bytes become 198000 characters of hex, so both the text and the bytes converted from
    // it are past 65535.
    m_form->Memo2->setPlainText(QString::fromLatin1(hexOf(once.left(66000))));
    m_form->CK_send->setChecked(true);
    m_form->Button2->click();
    QCOMPARE(m_pty->read(66000, 30000), once.left(66000));
}

// Tries the component directly and the button in both modes, then opens the port to see that none
// of it was kept.
void TestSerial::sendWhileClosedDoesNothing()
{
    QVERIFY(!m_form->Comm1->WriteBytes("A"));
    m_form->Memo2->setPlainText(QStringLiteral("AB"));
    m_form->Button2->click();
    m_form->CK_send->setChecked(true);
    m_form->Memo2->setPlainText(QStringLiteral("0102"));
    m_form->Button2->click();
    QCOMPARE(m_form->Button1->text(), kOpen);
    QVERIFY(m_boxes->boxes.isEmpty());

    // Nothing was queued for later either.
    openPort();
    QCOMPARE(m_pty->readUntilQuiet(100), QByteArray());
    // An empty send returns false on an open port too, so false does not by itself mean that the
    // port is closed.
    QVERIFY(!m_form->Comm1->WriteBytes(QByteArray()));
}

// "before" is what Memo1 holds ahead of the open, and "shown" is its whole text after the first
// chunk, earlier text included.
void TestSerial::showsReceivedBytes_data()
{
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("text") << false << QByteArray() << QByteArray("AB") << QByteArray("AB");
    QTest::newRow("hex") << true << QByteArray() << QByteArray("AB") << QByteArray("41 42 ");
    QTest::newRow("text, zero byte skipped")
        << false << QByteArray() << QByteArray("A\0B", 3) << QByteArray("AB");
    QTest::newRow("hex, zero byte")
        << true << QByteArray() << QByteArray("\0", 1) << QByteArray("00 ");
    QTest::newRow("text, line break")
        << false << QByteArray() << QByteArray("A\r\nB") << QByteArray("A\r\nB");
    QTest::newRow("hex, line break")
        << true << QByteArray() << QByteArray("\r\n") << QByteArray("0D 0A ");
    QTest::newRow("text after typed x")
        << false << QByteArray("x") << QByteArray("AB") << QByteArray("xAB");
}

// The same chunk is sent twice because after the first one everything is selected: the second must
// be added at the end and not replace the selection.
void TestSerial::showsReceivedBytes()
{
    QFETCH(bool, hex);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, shown);
    m_form->Memo1->setText(before);
    m_form->chk_ComHex->setChecked(hex);
    openPort();

    QVERIFY(m_pty->write(received));
    QTRY_COMPARE(m_form->Memo1->text(), shown);
    QCOMPARE(m_form->Memo1->selectionStart(), qsizetype(0));
    QCOMPARE(m_form->Memo1->selectionEnd(), shown.size());
    QCOMPARE(m_form->Memo1->caretPosition(), shown.size());

    // The next chunk extends the text; the whole of it ends up selected again.
    QVERIFY(m_pty->write(received));
    // mid() drops the earlier text, which appears only once: "xAB" after an "x" leaves "AB", so
    // the second chunk makes "xABAB".
    QTRY_COMPARE(m_form->Memo1->text(), shown + shown.mid(before.size()));
    QCOMPARE(m_form->Memo1->selectionStart(), qsizetype(0));
    QCOMPARE(m_form->Memo1->caretPosition(), m_form->Memo1->textLength());
}

// The device's early bytes wait in the system's buffer for whoever opens the port, so the open has
// to discard them. Bytes keep their order, so any that were kept would show as "earlylate".
void TestSerial::bytesBeforeTheOpenAreNotShown()
{
    QVERIFY(m_pty->write("early"));
    openPort();
    QVERIFY(m_pty->write("late"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("late"));
}

// Runs through the loss of the device, a send into nothing, the user's close, and an open on a new
// device, all with the same window.
void TestSerial::vanishingDeviceShowsNothingAndReopens()
{
    openPort();
    QVERIFY(m_pty->write("before"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("before"));

    // Closing the master hangs up the slave. From then on waiting for input returns at once, so a
    // reader that simply tried again would loop at full speed.
    m_pty->closeMaster();
    // The component neither reports nor spins on the dead device.
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(400);
    const double cpuUsed = cpuSeconds() - cpuBefore;
    // Half of the time passed is the limit: about 0.2 s for the 400 ms wait, where one spinning
    // thread would use close to 0.4 s.
    QVERIFY2(cpuUsed < 0.5 * double(wall.elapsed()) / 1000.0,
        qPrintable(QStringLiteral("%1 s of CPU in %2 ms").arg(cpuUsed).arg(wall.elapsed())));
    m_form->Memo2->setPlainText(QStringLiteral("into the void"));
    m_form->Button2->click();
    QTest::qWait(50);
    QVERIFY(m_boxes->boxes.isEmpty());
    // The window goes on showing an open port, so the next click on Button1 closes and does not
    // open.
    QCOMPARE(m_form->Button1->text(), kClose);
    QCOMPARE(m_form->Shape1->brushColor(), QColor(TShape::clGreen));
    QCOMPARE(m_form->Memo1->text(), QByteArray("before"));

    // The user closes; once the device is back, the open tries afresh and works.
    m_form->Button1->click();
    QCOMPARE(m_form->Button1->text(), kOpen);
    SerialPty back;
    QVERIFY(back.isValid());
    // The new pseudo-terminal can have another path, so COM1 has to be pointed at it before the
    // open.
    m_pty->ports().set({back.slavePath()});
    openPort();
    QVERIFY(back.write("after"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("beforeafter"));
    QVERIFY(m_form->Comm1->WriteBytes("out"));
    QCOMPARE(back.read(3), QByteArray("out"));
    // "back" is local and gone before cleanup() runs, so the port is closed here while its device
    // still exists.
    m_form->Button1->click();
}

// Adds devices out of order and checks the order and names the list gives them, then that opening
// a port by its COM number follows the same order.
void TestSerial::portListTooltipsNameTheDevices()
{
    SerialRecordTree tree;
    QVERIFY(tree.add("ttyS1|8250|4"));
    QVERIFY(tree.add("ttyACM0|acm|Arduino (www.arduino.cc)|Uno|7503"));
    QVERIFY(tree.add("ttyUSB10|usb"));
    QVERIFY(tree.add("ttyS0|8250|4"));
    QVERIFY(tree.add("ttyUSB2|usb|FTDI|FT232R USB UART|A10K3Z9"));
    QVERIFY(tree.add("ttyAMA0|pl011"));
    tree.use();
    const QString dev = tree.nodesDir() + QLatin1Char('/');
    QComboBox *list = m_form->ComboBox1;
    list->showPopup();
    // USB adapters come first, then ttyACM, ttyAMA and ttyS. Within a kind the numbers count as
    // numbers: ttyUSB2 precedes ttyUSB10, which sorting as text would reverse. Entries without a
    // device have an empty tooltip.
    const QStringList expected {dev + "ttyUSB2 — FTDI FT232R USB UART (A10K3Z9)", dev + "ttyUSB10",
        dev + "ttyACM0 — Arduino (www.arduino.cc) Uno (7503)", dev + "ttyAMA0", dev + "ttyS0",
        dev + "ttyS1", "", "", ""};
    QCOMPARE(list->count(), expected.size());
    for (int i = 0; i < list->count(); ++i)
        QCOMPARE(list->itemData(i, Qt::ToolTipRole).toString(), expected[i]);
    list->hidePopup();

    // An adapter plugged in shows the next time the list opens.
    QVERIFY(tree.add("ttyUSB0|usb|-|CP2102 USB to UART Bridge Controller"));
    list->showPopup();
    QCOMPARE(list->itemData(0, Qt::ToolTipRole).toString(),
        dev + "ttyUSB0 — CP2102 USB to UART Bridge Controller");
    // The new adapter takes the first place and moves the rest down by one: ttyS1 goes from entry
    // 5 to 6, and entry 7 is the first empty one.
    QCOMPARE(list->itemData(1, Qt::ToolTipRole).toString(), expected[0]);
    QCOMPARE(list->itemData(6, Qt::ToolTipRole).toString(), dev + "ttyS1");
    QCOMPARE(list->itemData(7, Qt::ToolTipRole).toString(), QString());
    list->hidePopup();

    // Opening goes by the same order.
    QVERIFY(tree.add("ttyUSB1|usb", m_pty->slavePath()));
    // ttyUSB0 and ttyUSB1 now lead the order, so COM2 is the second. The list has not been opened
    // since the device was added, so the lookup cannot rely on what it last showed.
    QCOMPARE(DeviceForPortName(QStringLiteral("COM2")), dev + "ttyUSB1");
    m_form->ComboBox1->setCurrentText(QStringLiteral("COM2"));
    openPort();
    QVERIFY(m_pty->write("via COM2"));
    QTRY_COMPARE(m_form->Memo1->text(), QByteArray("via COM2"));
}

// A thread plays the device and writes 4 MiB, first while the window gets no turn at all, then
// while it is slow. Reading must keep up without the window, and the window must later show every
// byte in order.
void TestSerial::floodArrivesWholeWhileTheWindowIsSlow()
{
    constexpr qsizetype kSize = 4 * 1024 * 1024;
    QByteArray data(kSize, Qt::Uninitialized);
    QRandomGenerator random(4);
    // fillRange counts 32-bit words, hence the division; the size has to stay a multiple of four
    // or the last bytes would be left unset. The fixed seed gives the same data on every run.
    random.fillRange(reinterpret_cast<quint32 *>(data.data()), kSize / 4);
    const QByteArray expected = hexOf(data);

    m_form->chk_ComHex->setChecked(true);
    openPort();

    // A window that repaints slowly: the user-interface thread is stuck 50 ms at a time.
    QTimer slowPaint;
    connect(&slowPaint, &QTimer::timeout, [] { QThread::msleep(50); });
    slowPaint.start(5);

    // Set by the device thread and polled by the loop below while that thread is still running, so
    // it has to be atomic.
    std::atomic<bool> written {false};
    std::thread device([&] { written = m_pty->write(data, 120000); });
    // First the window does not get a turn at all until the device has written everything,
    // far more than the system's tty buffer holds: only reading that never waits for the
    // window lets the device go on writing.
    QElapsedTimer stuck;
    stuck.start();
    // Sleeps without running the event loop, unlike QTest::qWait, so that no timer, repaint or
    // received data is handled meanwhile.
    while (!written && stuck.elapsed() < 60000)
        QThread::msleep(10);
    QVERIFY2(written, "the device could not write while the window was busy");
    // Runs the event loop at last. The wait also ends on too much text, which the size comparison
    // below then reports.
    QTRY_VERIFY_WITH_TIMEOUT(m_form->Memo1->textLength() >= expected.size(), 120000);
    device.join();
    slowPaint.stop();
    QVERIFY(written);

    const QByteArray shown = m_form->Memo1->text();
    QCOMPARE(shown.size(), expected.size());
    if (shown != expected) {
        qsizetype at = 0;
        // Needs no bound: the sizes were found equal and the contents differ, so a differing
        // character comes before the end.
        while (shown[at] == expected[at])
            ++at;
        // Three characters stand for one byte, so a difference at character 7 is reported as byte
        // 2.
        QFAIL(qPrintable(QStringLiteral("shown text differs from byte %1 on").arg(at / 3)));
    }
}

QTEST_MAIN(TestSerial)
#include "tst_serial.moc"
