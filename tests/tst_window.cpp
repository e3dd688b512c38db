// The window as it starts, the local address at start, the failure report and the clear buttons.
#include "base/exceptions.h"
#include "app/failurereport.h"
#include "app/form1.h"
#include "app/shape.h"
#include "app/statusbar.h"
#include "present/gbkmemo.h"
#include "present/sendarea.h"
#include "testsupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

// Checks the main window, its title and failure-text helpers, and the bytes a send area yields,
// through Qt Test. The private slots run in the order they are declared, and a slot with a
// matching `_data` slot runs once for each row that slot adds. Most checks read one form that
// lives for the whole run, so a slot that changes it puts the start state back before it ends.
// Checks that need another address lookup build a form of their own. Failure checks use a
// MessageBoxCatcher, which records the boxes so that text, title and icon can be compared.
class WindowTest : public QObject
{
    Q_OBJECT

private slots:
    void window();
    void controls_data();
    void controls();
    void lists_data();
    void lists();
    void startValues();
    void indicatorsAndStatusBar();
    void tabOrder();
    void sendAreaBytes_data();
    void sendAreaBytes();

    void localAddressAtStart();
    void localAddressLookupFails();
    void realLookupGivesDottedAddress();

    void applicationTitle_data();
    void applicationTitle();
    void fullStopRule_data();
    void fullStopRule();
    void failureReportBox();
    void handlerFailureLeavesProgramRunning();

    void clearButtons();

private:
    // Built with the test object and shared by the slots. A changed panel text, memo or check box
    // would otherwise carry over into whichever slot runs next.
    std::unique_ptr<TForm1> m_form = makeForm();
};

// Equal size, minimum and maximum mean the user can't resize the window, which fits the missing
// maximize button.
void WindowTest::window()
{
    QCOMPARE(m_form->objectName(), QStringLiteral("Form1"));
    QCOMPARE(m_form->windowTitle(), QStringLiteral("TCP-COM调试工具"));
    QCOMPARE(m_form->size(), QSize(630, 531));
    QCOMPARE(m_form->minimumSize(), QSize(630, 531));
    QCOMPARE(m_form->maximumSize(), QSize(630, 531));
    const Qt::WindowFlags flags = m_form->windowFlags();
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    m_form->show();
    // The frame's place is dependable only once the window is on screen, so the centring check has
    // to wait for this.
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Centres are whole pixels, and an even width or height has no middle pixel, so a difference
    // of up to 2 passes.
    QVERIFY(qAbs(m_form->frameGeometry().center().x() - screen.center().x()) <= 2);
    QVERIFY(qAbs(m_form->frameGeometry().center().y() - screen.center().y()) <= 2);
    m_form->hide();
}

// Each row names a control, its direct parent, its place within that parent and, where given, its
// text. Places are relative to the parent: Memo1 at 12,19 inside GroupBox1 at 10,56 sits at 22,75
// in the window. The status bar starts at 512 and is 19 high, so it ends at the window's height of
// 531.
void WindowTest::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");

    // The name serves both as row label and as the key for findChild. Leaving out the caption
    // gives a null string, which skips the text check, while "" is empty but not null and demands
    // an empty text. So Memo1 must start blank, whereas the Edit1 row says nothing about its text.
    const auto row = [](const char *name, const char *parent, QRect geometry,
                         const QString &caption = QString()) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(parent) << geometry
                            << caption;
    };
    row("Shape1", "Form1", {19, 19, 20, 20});
    row("ComboBox1", "Form1", {49, 19, 75, 21}, "COM1");
    row("ComboBox3", "Form1", {134, 20, 75, 21}, "9600");
    row("Button1", "Form1", {219, 17, 75, 25}, "打开串口");
    row("Shape2", "Form1", {315, 19, 20, 20});
    row("Edit1", "Form1", {342, 20, 89, 21});
    row("Edit2", "Form1", {438, 20, 45, 21}, "8234");
    row("ComboBox2", "Form1", {491, 19, 77, 21}, "TCP Client");
    row("Button4", "Form1", {575, 17, 43, 25}, "连接");
    row("GroupBox1", "Form1", {10, 56, 289, 307}, "  接收区  ");
    row("Memo1", "GroupBox1", {12, 19, 265, 245}, "");
    row("Button5", "GroupBox1", {194, 271, 75, 25}, "清 空");
    row("chk_ComHex", "GroupBox1", {72, 276, 105, 17}, "十六进制显示");
    row("GroupBox2", "Form1", {10, 368, 289, 137}, "  发送区  ");
    row("Memo2", "GroupBox2", {12, 19, 265, 77});
    row("Button2", "GroupBox2", {194, 103, 75, 25}, "发 送");
    row("CK_send", "GroupBox2", {64, 104, 105, 17}, "十六进制发送");
    row("GroupBox3", "Form1", {312, 56, 310, 307}, "  接收区  ");
    row("Memo3", "GroupBox3", {12, 19, 285, 245}, "");
    row("Button6", "GroupBox3", {214, 271, 75, 25}, "清 空");
    row("chk_TcpHex", "GroupBox3", {96, 276, 105, 17}, "十六进制显示");
    row("GroupBox4", "Form1", {312, 368, 310, 137}, "  发送区  ");
    row("Memo4", "GroupBox4", {12, 19, 285, 77});
    row("Button3", "GroupBox4", {214, 103, 75, 25}, "发 送");
    row("ck_netsend", "GroupBox4", {88, 104, 105, 17}, "十六进制发送");
    row("StatusBar1", "Form1", {0, 512, 630, 19});
}

// The text a control shows, whatever its kind.
static QString caption(QWidget *w)
{
    // Push buttons and check boxes both derive from QAbstractButton, so this one cast covers the
    // two.
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return b->text();
    if (auto *g = qobject_cast<QGroupBox *>(w))
        return g->title();
    if (auto *c = qobject_cast<QComboBox *>(w))
        return c->currentText();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    if (auto *m = qobject_cast<GbkMemo *>(w))
        return m->plainText();
    // Shapes and the status bar end up here; their rows give no caption, so the result isn't
    // compared.
    return QString();
}

void WindowTest::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);

    // findChild searches all levels, so it also finds controls inside group boxes; the parent is
    // then checked separately.
    auto *w = m_form->findChild<QWidget *>(name);
    QVERIFY2(w, qPrintable(name));
    QCOMPARE(w->parentWidget()->objectName(), parent);
    QCOMPARE(w->geometry(), geometry);
    // The fetched variable hides the function of the same name, hence the `::` in the call.
    if (!caption.isNull())
        QCOMPARE(::caption(w), caption);
}

void WindowTest::lists_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("index");

    QTest::newRow("ComboBox1") << "ComboBox1"
                               << QStringList {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
                                      "COM7", "COM8", "COM9"}
                               << 0;
    // Index 5 counts from zero: 300, 600, 1200, 2400, 4800, then 9600, the same text controls_data
    // expects for this list.
    QTest::newRow("ComboBox3") << "ComboBox3"
                               << QStringList {"300", "600", "1200", "2400", "4800", "9600",
                                      "19200", "38400", "43000", "56000", "57600", "115200"}
                               << 5;
    // Items are compared exactly, so the blank at the end of "UDP " is part of the expected text.
    QTest::newRow("ComboBox2") << "ComboBox2" << QStringList {"TCP Client", "TCP Server", "UDP "}
                               << 0;
}

void WindowTest::lists()
{
    QFETCH(QString, name);
    QFETCH(QStringList, items);
    QFETCH(int, index);

    auto *list = m_form->findChild<QComboBox *>(name);
    QVERIFY(list);
    QVERIFY(!list->isEditable());
    QStringList shown;
    for (int i = 0; i < list->count(); ++i)
        shown << list->itemText(i);
    QCOMPARE(shown, items);
    QCOMPARE(list->currentIndex(), index);
}

void WindowTest::startValues()
{
    for (QCheckBox *box :
        {m_form->chk_ComHex, m_form->CK_send, m_form->chk_TcpHex, m_form->ck_netsend}) {
        QVERIFY(!box->isChecked());
        QVERIFY(!box->isTristate());
    }
    QCOMPARE(m_form->Memo1->textLength(), 0);
    QCOMPARE(m_form->Memo3->textLength(), 0);
    // A property that was never set reads as 0 here, so the values 1 and 2 also prove that the
    // tags exist.
    QCOMPARE(m_form->Button5->property("Tag").toInt(), 1);
    QCOMPARE(m_form->Button6->property("Tag").toInt(), 2);
    for (GbkMemo *memo : {m_form->Memo2, m_form->Memo4}) {
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    }
}

void WindowTest::indicatorsAndStatusBar()
{
    QCOMPARE(m_form->Shape1->brushColor(), QColor(0xC0, 0xC0, 0xC0));
    QCOMPARE(m_form->Shape2->brushColor(), QColor(0xC0, 0xC0, 0xC0));

    // The outline is black and 1 pixel wide; the fill is what the indicator says.
    m_form->Shape2->setBrushColor(QColor(TShape::clGreen));
    // Drawing into an image lets the colours be checked while the window is hidden. In a 20 by 20
    // shape, (10, 10) lies in the fill and (10, 0) on the top edge.
    const QImage image = m_form->Shape2->grab().toImage();
    QCOMPARE(image.pixelColor(10, 10), QColor(0x00, 0x80, 0x00));
    // Lightness runs from 0 to 255, so the limit of 80 accepts a dark pixel that isn't pure black.
    QCOMPARE(image.pixelColor(10, 0).lightness() < 80, true);
    m_form->Shape2->setBrushColor(QColor(TShape::clSilver));

    QCOMPARE(m_form->StatusBar1->panelCount(), 2);
    QCOMPARE(m_form->StatusBar1->panelText(0), QString());
    QCOMPARE(m_form->StatusBar1->panelText(1), QString());
    // The panel widget is 2 pixels narrower than the width being checked: 298 stands for 300, and
    // 48 for 50 in the next line.
    QCOMPARE(m_form->StatusBar1->panel(0)->width() + 2, 300);
    QCOMPARE(m_form->StatusBar1->panel(1)->width() + 2, 50);
    // Writing one panel must leave the other empty.
    m_form->StatusBar1->setPanelText(0, QStringLiteral("a"));
    QCOMPARE(m_form->StatusBar1->panelText(1), QString());
    m_form->StatusBar1->setPanelText(0, QString());
}

// Follows Qt's focus chain from Button1 and compares the names met with the expected order.
void WindowTest::tabOrder()
{
    const QStringList expected {"Button1", "ComboBox1", "ComboBox3", "Memo1", "Button5",
        "chk_ComHex", "Memo2", "Button2", "CK_send", "Memo3", "Button6", "chk_TcpHex", "Memo4",
        "Button3", "ck_netsend", "Edit1", "Edit2", "Button4", "ComboBox2"};
    QStringList chain;
    QWidget *w = m_form->Button1;
    // The chain is a ring without an end, so the walk stops after as many steps as there are
    // expected names.
    for (int i = 0; i < expected.size(); ++i) {
        chain << w->objectName();
        w = w->nextInFocusChain();
        // The ring also holds labels, frames and unnamed inner parts of controls; those that take
        // no focus or have no name are passed over.
        while (w && (w->focusPolicy() == Qt::NoFocus || w->objectName().isEmpty()))
            w = w->nextInFocusChain();
    }
    QCOMPARE(chain, expected);
    QCOMPARE(m_form->Shape1->focusPolicy(), Qt::NoFocus);
    QCOMPARE(m_form->StatusBar1->focusPolicy(), Qt::NoFocus);
}

// A line break inside the text becomes two bytes, so the three characters of "A\nB" give four
// bytes. No break is added at the end, and blanks are not trimmed. The two Chinese characters take
// two bytes each.
void WindowTest::sendAreaBytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("two lines joined by CR LF") << "A\nB" << QByteArray("A\r\nB");
    QTest::newRow("blanks kept") << "  x  " << QByteArray("  x  ");
    QTest::newRow("empty") << "" << QByteArray();
    QTest::newRow("Chinese in GBK") << "测试" << QByteArray("\xB2\xE2\xCA\xD4");
}

void WindowTest::sendAreaBytes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    // A memo of its own keeps the sample text in the form's send areas out of the result.
    GbkMemo memo;
    memo.setPlainText(text);
    QCOMPARE(joined(SendAreaBytes(&memo)), bytes);
}

void WindowTest::localAddressAtStart()
{
    auto form = makeForm(QStringLiteral("10.0.0.5"));
    QCOMPARE(form->Edit1->text(), QStringLiteral("10.0.0.5"));
    // Each send area starts with its sample line and a line break.
    for (GbkMemo *memo : {form->Memo2, form->Memo4}) {
        const QByteArray bytes = joined(SendAreaBytes(memo));
        // Together these three checks say that there is some text and that its only line break is
        // the last two bytes. "abc\r\n", for example, would pass with 5 bytes and one break.
        QVERIFY(bytes.endsWith("\r\n"));
        QVERIFY(bytes.size() > 2);
        QCOMPARE(bytes.count("\r\n"), 1);
    }
}

// The lookup is passed to the constructor and throws while the form is being built. The exception
// must be reported there and not escape, so that a usable form with its preset address remains.
void WindowTest::localAddressLookupFails()
{
    // Has to exist before the form, because the box appears while the constructor is still
    // running.
    MessageBoxCatcher catcher;
    // Cleared only inside the lookup, so finding it false afterwards proves that the constructor
    // called the lookup.
    bool shownBeforeBox = true;
    TForm1 form([&]() -> QString {
        shownBeforeBox = false;
        throw EIdSocketError(QStringLiteral("Socket Error # 11001\r\nHost not found."));
    });
    QVERIFY(!shownBeforeBox);
    QCOMPARE(catcher.boxes.size(), 1);
    // The message already ends in a full stop, so it is shown unchanged.
    QCOMPARE(catcher.boxes[0].text, QStringLiteral("Socket Error # 11001\r\nHost not found."));
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(catcher.boxes[0].title, ApplicationTitle());
    QVERIFY(!form.isVisible());
    QCOMPARE(form.Edit1->text(), QStringLiteral("192.168.0.21"));
}

void WindowTest::realLookupGivesDottedAddress()
{
    MessageBoxCatcher catcher;
    TForm1 form;
    // Here the form does its own lookup, whose outcome depends on the machine. A caught box means
    // it failed, and the test is skipped instead of failed.
    if (!catcher.boxes.isEmpty())
        QSKIP("this machine's own name does not resolve");
    QHostAddress address;
    // setAddress returns false for text that is not an address; the protocol check then rules out
    // IPv6.
    QVERIFY(address.setAddress(form.Edit1->text()));
    QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
}

// The rows fix the rule: take the file name after the last slash, cut it at the first dot, keep
// the first character and lower the rest. "C:/tools/NetTool.exe" becomes "NetTool.exe", "NetTool"
// and then "Nettool". The first character is not raised either, so "tCPCOM" gives "tcpcom".
void WindowTest::applicationTitle_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");

    QTest::newRow("plain") << "/usr/bin/tcpcom"
                           << "tcpcom";
    QTest::newRow("extension dropped, rest lower case") << "C:/tools/NetTool.exe"
                                                        << "Nettool";
    QTest::newRow("from the first dot") << "/opt/My.Tool.bin"
                                        << "My";
    QTest::newRow("first character kept") << "tCPCOM"
                                          << "tcpcom";
    QTest::newRow("Chinese name") << "/x/调试工具.exe"
                                  << "调试工具";
}

void WindowTest::applicationTitle()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(ApplicationTitleFromPath(path), title);
}

// A full stop is added when the last character sorts after the full stop itself, code 0x2E. The
// hyphen (0x2D), closing parenthesis (0x29), exclamation mark (0x21) and blank (0x20) sort before
// it and get none. The slash (0x2F), digits, letters and Chinese characters sort after it and do.
void WindowTest::fullStopRule_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");

    QTest::newRow("letter") << "'abc' is not a valid integer value"
                            << "'abc' is not a valid integer value.";
    QTest::newRow("digit") << "Asynchronous socket error 24"
                           << "Asynchronous socket error 24.";
    QTest::newRow("closing parenthesis") << "List index out of bounds (0)"
                                         << "List index out of bounds (0)";
    QTest::newRow("full stop") << "Host not found."
                               << "Host not found.";
    QTest::newRow("exclamation mark") << "Stop!"
                                      << "Stop!";
    QTest::newRow("blank") << "abc "
                           << "abc ";
    QTest::newRow("hyphen sorts before the full stop") << "a-"
                                                       << "a-";
    QTest::newRow("slash sorts after it") << "a/"
                                          << "a/.";
    QTest::newRow("Chinese") << "错误"
                             << "错误.";
    // With no last character to look at, the text must stay empty instead of becoming a lone full
    // stop.
    QTest::newRow("empty") << ""
                           << "";
}

void WindowTest::fullStopRule()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(FailureReportText(message), shown);
}

// Guarded runs the function it is given and turns an exception into a message box, so the throw
// never reaches the test.
void WindowTest::failureReportBox()
{
    MessageBoxCatcher catcher;
    Guarded([] { throw EConvertError(QStringLiteral("'abc' is not a valid integer value")); });
    QCOMPARE(catcher.boxes.size(), 1);
    // Use this reference only before the next failure: another recorded box may move the list's
    // storage.
    const SeenMessageBox &box = catcher.boxes[0];
    QCOMPARE(box.title, ApplicationTitleFromPath(QCoreApplication::applicationFilePath()));
    // Fixes the name of the test program itself, so renaming the executable means changing this
    // line.
    QCOMPARE(box.title, QStringLiteral("tst_window"));
    QCOMPARE(box.text, QStringLiteral("'abc' is not a valid integer value."));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttonCount, 1);
    QVERIFY(box.hasOk);

    // What the user typed comes back as typed, not as markup.
    Guarded(
        [] { throw EConvertError(QStringLiteral("'<b>12</b>' is not a valid integer value")); });
    QCOMPARE(catcher.boxes.size(), 2);
    QCOMPARE(catcher.boxes[1].text, QStringLiteral("'<b>12</b>' is not a valid integer value."));
    // With Qt's default, Qt::AutoText, a message holding tags could be drawn as rich text, and the
    // tags would vanish from view.
    QCOMPARE(catcher.boxes[1].format, Qt::PlainText);
}

void WindowTest::handlerFailureLeavesProgramRunning()
{
    MessageBoxCatcher catcher;
    bool laterStepRan = false;
    Guarded([&] {
        m_form->StatusBar1->setPanelText(0, QStringLiteral("before"));
        throw EListError(QStringLiteral("List index out of bounds (0)"));
        laterStepRan = true;
    });
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].text, QStringLiteral("List index out of bounds (0)"));
    // The exception leaves the handler at the throw, so the step after it must not have run.
    QVERIFY(!laterStepRan);
    // What the handler changed before the failure stays changed.
    QCOMPARE(m_form->StatusBar1->panelText(0), QStringLiteral("before"));
    m_form->StatusBar1->setPanelText(0, QString());

    // Failures that are not the program's own are reported the same way.
    Guarded([] { throw std::runtime_error("boom"); });
    QCOMPARE(catcher.boxes.size(), 2);
    // A standard exception's text goes through the same full stop rule: "boom" ends in a letter
    // and gains one.
    QCOMPARE(catcher.boxes[1].text, QStringLiteral("boom."));

    // The window still answers clicks.
    m_form->Memo1->appendText("x");
    // An ordinary click after two failures shows that reporting them has not stopped the button's
    // handler from working.
    QTest::mouseClick(m_form->Button5, Qt::LeftButton);
    QCOMPARE(m_form->Memo1->textLength(), 0);
}

// Each button must empty its own view and leave the other alone: Button6 belongs to Memo3 and
// Button5 to Memo1.
void WindowTest::clearButtons()
{
    m_form->Memo1->appendText("serial");
    m_form->Memo3->appendText("network");
    QTest::mouseClick(m_form->Button6, Qt::LeftButton);
    QCOMPARE(m_form->Memo3->textLength(), 0);
    QCOMPARE(m_form->Memo1->text(), QByteArray("serial"));
    // Filled again so that the next click has something in Memo3 that it could wrongly clear.
    m_form->Memo3->appendText("network");
    QTest::mouseClick(m_form->Button5, Qt::LeftButton);
    QCOMPARE(m_form->Memo1->textLength(), 0);
    QCOMPARE(m_form->Memo3->text(), QByteArray("network"));
    // Clearing an empty view changes nothing; the check boxes stay as they are.
    m_form->chk_ComHex->setChecked(true);
    QTest::mouseClick(m_form->Button5, Qt::LeftButton);
    QCOMPARE(m_form->Memo1->textLength(), 0);
    QVERIFY(m_form->chk_ComHex->isChecked());
    m_form->chk_ComHex->setChecked(false);
    m_form->Memo3->clear();
}

// Creates the QApplication before the WindowTest object. That order is needed because the object
// builds a form as a member, and Qt widgets can't exist without an application. The moc include
// below supplies the meta-object code for a Q_OBJECT class defined in a .cpp file.
QTEST_MAIN(WindowTest)
#include "tst_window.moc"
