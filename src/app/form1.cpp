/*
 * Builds the main window, with a serial side on the left and a network side on the right, and ties
 * its controls to the serial, TCP and UDP objects it owns. The constructor makes the controls
 * first, then the link objects, then the connections between them, and last runs FormCreate, which
 * fills in the local address. Closing the window turns the TCP sockets off; the destructor ends
 * the UDP and serial objects while the views they deliver to still exist. The background colour
 * follows the desktop's palette through changeEvent.
 */
#include "app/form1.h"

#include "app/failurereport.h"
#include "app/fixedsize.h"
#include "app/namedcombo.h"
#include "app/shape.h"
#include "app/statusbar.h"
#include "app/theme.h"
#include "net/clientsocket.h"
#include "net/ipwatch.h"
#include "net/serversocket.h"
#include "net/udpserver.h"
#include "present/gbkmemo.h"
#include "serial/comm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

namespace {

// What the send areas hold at start: one line and its line break.
const QString kSampleText = QStringLiteral("http://www.example.com\n");

// Returns the widget in its own type, so that it can be made, placed and stored in one expression.
// Positions count from the parent's corner: Button5 at 194, 271 inside GroupBox1 at 10, 56 lies at
// 204, 327 in the window.
template <typename W>
W *place(W *widget, const char *name, int left, int top, int width, int height)
{
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

// The index counts from 0 and is set after the items are in, since an empty list has nothing to
// select.
QComboBox *makeList(
    QWidget *parent, const char *name, QRect geometry, const QStringList &items, int index)
{
    auto *list = place(new QComboBox(parent), name, geometry.x(), geometry.y(), geometry.width(),
        geometry.height());
    list->addItems(items);
    list->setCurrentIndex(index);
    return list;
}

// A send area is the same memo as a receive view, without a scroll bar; it wraps at its width,
// Tab leaves it, and its selection shows only while it has the focus.
GbkMemo *makeSendArea(QWidget *parent, const char *name, QRect geometry)
{
    auto *memo = place(
        new GbkMemo(parent), name, geometry.x(), geometry.y(), geometry.width(), geometry.height());
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memo->setPlainText(kSampleText);
    return memo;
}

QCheckBox *makeCheckBox(QWidget *parent, const char *name, QRect geometry, const QString &caption)
{
    auto *box = place(new QCheckBox(caption, parent), name, geometry.x(), geometry.y(),
        geometry.width(), geometry.height());
    return box;
}

QPushButton *makeButton(QWidget *parent, const char *name, QRect geometry, const QString &caption)
{
    auto *button = place(new QPushButton(caption, parent), name, geometry.x(), geometry.y(),
        geometry.width(), geometry.height());
    button->setAutoDefault(false);
    return button;
}

} // namespace

// CustomizeWindowHint drops the default title bar hints, so only those named here apply, and no
// maximize button is among them. An empty localAddress is replaced below by a query to IdIPWatch1.
TForm1::TForm1(LocalAddressQuery localAddress, QWidget *parent)
    : QWidget(parent,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
            | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
    , m_localAddress(std::move(localAddress))
{
    createControls();

    Comm1 = new TComm(this);
    Comm1->setObjectName(QStringLiteral("Comm1"));
    ClientSocket1 = new TClientSocket(this);
    ClientSocket1->setObjectName(QStringLiteral("ClientSocket1"));
    ServerSocket1 = new TServerSocket(this);
    ServerSocket1->setObjectName(QStringLiteral("ServerSocket1"));
    IdUDPServer1 = new TIdUDPServer(this);
    IdUDPServer1->setObjectName(QStringLiteral("IdUDPServer1"));
    IdIPWatch1 = new TIdIPWatch(this);
    IdIPWatch1->setObjectName(QStringLiteral("IdIPWatch1"));
    // The lambda reads IdIPWatch1 when it is called, so a query given by the caller leaves the
    // watch unused here.
    if (!m_localAddress)
        m_localAddress = [this] { return IdIPWatch1->LocalIP(); };

    // Connected only now, so the starting texts and list items set in createControls do not set
    // off the handlers bound here.
    bindWindowEvents();
    bindSerialEvents();
    bindNetworkControls();
    bindTcpEvents();
    bindUdpEvents();

    // Has to come last: it calls m_localAddress, which is certain to be set only by now, and
    // writes to Edit1.
    Guarded([this] { FormCreate(this); });
}

// Qt would delete these children too, but only in the base class destructor and in an order not
// fixed here. An object deleted by hand leaves its parent's list, so it is not deleted twice.
TForm1::~TForm1()
{
    // The UDP listener stops before the network view is gone, and the serial workers before
    // the serial view: neither may deliver into a destroyed view.
    delete IdUDPServer1;
    // Cleared so that code still running during the teardown finds no dangling pointer.
    IdUDPServer1 = nullptr;
    delete Comm1;
    Comm1 = nullptr;
}

void TForm1::createControls()
{
    // Before the first list exists: its interface is made at its first change.
    static const bool installed = [] {
        // The static initialiser runs once per process, so a second window does not install the
        // factory again.
        QAccessible::installFactory(namedComboBoxAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("TCP-COM调试工具"));
    setFixedSize(630, 531);
    // Relies on the fixed size set above: the follower acts only while the smallest and largest
    // sizes are equal. It is the window's child and is deleted with it.
    FollowMaximizedState(this);

    QFont font(QStringList {QStringLiteral("MS Sans Serif"), QStringLiteral("WenQuanYi Micro Hei"),
        QStringLiteral("Sans Serif")});
    // In pixels, not points, so that the text keeps its proportion to the pixel geometry below at
    // any screen resolution setting.
    font.setPixelSize(11);
    setFont(font);
    setAutoFillBackground(true);

    Shape1 = place(new TShape(this), "Shape1", 19, 19, 20, 20);
    ComboBox1 = makeList(this, "ComboBox1", {49, 19, 75, 21},
        {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9"}, 0);
    // Index 5 selects "9600".
    ComboBox3 = makeList(this, "ComboBox3", {134, 20, 75, 21},
        {"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "43000", "56000", "57600",
            "115200"},
        5);
    Button1 = makeButton(this, "Button1", {219, 17, 75, 25}, QStringLiteral("打开串口"));
    Shape2 = place(new TShape(this), "Shape2", 315, 19, 20, 20);
    Edit1 = place(new QLineEdit(QStringLiteral("192.168.0.21"), this), "Edit1", 342, 20, 89, 21);
    Edit2 = place(new QLineEdit(QStringLiteral("8234"), this), "Edit2", 438, 20, 45, 21);
    // The last item ends in a blank that is part of its text, so a comparison by text has to
    // include it.
    ComboBox2
        = makeList(this, "ComboBox2", {491, 19, 77, 21}, {"TCP Client", "TCP Server", "UDP "}, 0);
    Button4 = makeButton(this, "Button4", {575, 17, 43, 25}, QStringLiteral("连接"));

    GroupBox1
        = place(new QGroupBox(QStringLiteral("  接收区  "), this), "GroupBox1", 10, 56, 289, 307);
    Memo1 = place(new GbkMemo(GroupBox1), "Memo1", 12, 19, 265, 245);
    Button5 = makeButton(GroupBox1, "Button5", {194, 271, 75, 25}, QStringLiteral("清 空"));
    // Button5Click serves both clear buttons and tells them apart by this property: 1 clears Memo1
    // and retries the serial queue.
    Button5->setProperty("Tag", 1);
    chk_ComHex
        = makeCheckBox(GroupBox1, "chk_ComHex", {72, 276, 105, 17}, QStringLiteral("十六进制显示"));

    GroupBox2
        = place(new QGroupBox(QStringLiteral("  发送区  "), this), "GroupBox2", 10, 368, 289, 137);
    Memo2 = makeSendArea(GroupBox2, "Memo2", {12, 19, 265, 77});
    Button2 = makeButton(GroupBox2, "Button2", {194, 103, 75, 25}, QStringLiteral("发 送"));
    CK_send
        = makeCheckBox(GroupBox2, "CK_send", {64, 104, 105, 17}, QStringLiteral("十六进制发送"));

    GroupBox3
        = place(new QGroupBox(QStringLiteral("  接收区  "), this), "GroupBox3", 312, 56, 310, 307);
    Memo3 = place(new GbkMemo(GroupBox3), "Memo3", 12, 19, 285, 245);
    Button6 = makeButton(GroupBox3, "Button6", {214, 271, 75, 25}, QStringLiteral("清 空"));
    // 2 clears Memo3 and retries both the UDP and the TCP queue, as the two share that view.
    Button6->setProperty("Tag", 2);
    chk_TcpHex
        = makeCheckBox(GroupBox3, "chk_TcpHex", {96, 276, 105, 17}, QStringLiteral("十六进制显示"));

    GroupBox4
        = place(new QGroupBox(QStringLiteral("  发送区  "), this), "GroupBox4", 312, 368, 310, 137);
    Memo4 = makeSendArea(GroupBox4, "Memo4", {12, 19, 285, 77});
    Button3 = makeButton(GroupBox4, "Button3", {214, 103, 75, 25}, QStringLiteral("发 送"));
    ck_netsend
        = makeCheckBox(GroupBox4, "ck_netsend", {88, 104, 105, 17}, QStringLiteral("十六进制发送"));

    // 512 + 19 = 531, so the bar ends flush with the window's lower edge.
    StatusBar1 = place(new TStatusBar({300, 50}, this), "StatusBar1", 0, 512, 630, 19);
    StatusBar1->setFont(QFont()); // the system's status font, not the window's

    nameForAssistiveTechnology();
    // Works only from here on, as it returns early until Memo4 exists.
    followDesktopPalette();

    // The serial side comes first, then the network side. Without this list Tab would follow the
    // order in which the controls were made.
    const QList<QWidget *> focusOrder {Button1, ComboBox1, ComboBox3, Memo1, Button5, chk_ComHex,
        Memo2, Button2, CK_send, Memo3, Button6, chk_TcpHex, Memo4, Button3, ck_netsend, Edit1,
        Edit2, Button4, ComboBox2};
    // Each call links one pair, so the pairs must be chained from front to back: 19 controls take
    // 18 calls.
    for (qsizetype i = 1; i < focusOrder.size(); ++i)
        setTabOrder(focusOrder[i - 1], focusOrder[i]);

    // Centres on the area that panels leave free. With 1920 by 1040 free at 0, 0 the centres are
    // 959, 519 and 314, 265, so the window goes to 645, 254.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TForm1::nameForAssistiveTechnology()
{
    // A combo box would be read by its current item, an edit by nothing, an indicator and
    // the status bar not at all; the send areas by their group's padded title.
    const QList<std::pair<QWidget *, const char *>> names {
        {Edit1, "IP地址"},
        {Edit2, "端口"},
        {ComboBox1, "串口号"},
        {ComboBox3, "波特率"},
        {ComboBox2, "网络模式"},
        {Memo1, "接收区"},
        {Memo3, "接收区"},
        {Memo2, "发送区"},
        {Memo4, "发送区"},
        {Shape1, "串口指示灯"},
        {Shape2, "网络指示灯"},
        {StatusBar1, "状态栏"},
    };
    for (const auto &[widget, name] : names)
        widget->setAccessibleName(QString::fromUtf8(name));
}

// Starts from the application's palette, because the window's own Window colour is the one
// overwritten here and no longer tells what the desktop uses.
void TForm1::followDesktopPalette()
{
    if (!Memo4)
        return; // not built yet
    const QPalette desktop = QApplication::palette();
    const QColor background = WindowBackground(desktop);
    // setPalette sends a PaletteChange, which comes back here through changeEvent; finding the
    // colour already equal is what ends the loop.
    if (palette().color(QPalette::Window) != background) {
        QPalette own = palette();
        // Only this role is set on the window, so its other colours go on following the
        // application.
        own.setColor(QPalette::Window, background);
        setPalette(own);
    }
}

void TForm1::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ApplicationPaletteChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        followDesktopPalette();
        break;
    default:
        break;
    }
    // The base class still has to see the event, whichever case applied.
    QWidget::changeEvent(event);
}

void TForm1::bindWindowEvents()
{
    // The lambda holds the button by value, since the loop variable is gone by the time of a
    // click.
    for (QPushButton *button : {Button5, Button6})
        connect(button, &QPushButton::clicked, this,
            [this, button] { Guarded([&] { Button5Click(button); }); });
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // Runs while the window and its views still exist; the accept after it lets the window close.
    Guarded([this] { FormClose(this); });
    event->accept();
}

void TForm1::FormCreate(QObject *)
{
    // Fetched before Edit1 is touched: if the query throws, the field keeps the address given in
    // createControls.
    const QString address = m_localAddress();
    Edit1->setText(address);
}

void TForm1::FormClose(QObject *)
{
    // By default closing only hides a widget, so the sockets are turned off here and do not wait
    // for the destructor.
    ClientSocket1->setActive(false);
    ServerSocket1->setActive(false);
}
