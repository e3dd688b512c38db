// The send areas edited by keys and the clipboard, the way a user edits them, and the bytes
// that reach a real peer when the send button is pressed: a pseudo-terminal behind the serial
// area; behind the network area a TCP server on 127.0.0.1, a TCP client of the window's own
// server, or a UDP socket. The areas are only driven through what every widget offers (key
// events, the clipboard, focus) and the window's setPlainText, so the same cases hold whatever
// widget the areas are made of. Last, sends of megabytes: what leaves is the text as it was at
// the click, in the order of the clicks, and a link that closes mid-send opens again at once.

#include "net/serversocket.h"
#include "present/gbkmemo.h"
#include "serialpty.h"
#include "tcppeer.h"
#include "testsupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <functional>

namespace {

const QString kOpen = QStringLiteral("打开串口");
const QString kClose = QStringLiteral("关闭串口");
const QString kDisconnect = QStringLiteral("断开");
const QByteArray kStartWire = "http://www.example.com\r\n";
// Sent after every case, in text mode: whatever came before it is what the case sent.
const QString kMarker = QStringLiteral("<end>");

using TextSetter = std::function<void(const QString &)>;

// Each character as one key press that carries it, as a keyboard or an input method delivers
// it; the key code is the character's upper case, as the platform reports it.
void typeText(QWidget *area, const QString &text)
{
    for (char32_t c : text.toUcs4()) {
        const QString one = QString::fromUcs4(&c, 1);
        QTest::sendKeyEvent(QTest::Click, area, Qt::Key(QChar::toUpper(c)), one, Qt::NoModifier);
    }
}

// Runs one step of an edit script. A step is "verb:argument":
//   set:TEXT        the area's text replaced by the program (setPlainText)
//   type:TEXT       TEXT typed, one key press per character
//   key:KEYS        key presses as QKeySequence spells them: "Return", "Ctrl+Z", "Left, Left"
//   paste:TEXT      TEXT put on the clipboard, then Ctrl+V
//   clipboard:TEXT  TEXT put on the clipboard
void runStep(QWidget *area, const TextSetter &setText, const QString &step)
{
    const qsizetype colon = step.indexOf(u':');
    const QStringView verb = QStringView(step).left(colon);
    const QString argument = step.mid(colon + 1);
    if (verb == u"set") {
        setText(argument);
    } else if (verb == u"type") {
        typeText(area, argument);
    } else if (verb == u"key") {
        QTest::keySequence(area, QKeySequence(argument));
    } else if (verb == u"paste") {
        QGuiApplication::clipboard()->setText(argument);
        QTest::keySequence(area, QKeySequence(QStringLiteral("Ctrl+V")));
    } else if (verb == u"clipboard") {
        QGuiApplication::clipboard()->setText(argument);
    } else {
        QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
    }
}

void runScript(QWidget *area, const TextSetter &setText, const QStringList &script)
{
    area->setFocus();
    for (const QString &step : script)
        runStep(area, setText, step);
}

// A script as one line that shows every character that is not printable ASCII.
QString describe(const QStringList &script)
{
    QString out;
    for (const QString &step : script) {
        if (!out.isEmpty())
            out += QStringLiteral(" | ");
        for (char32_t c : step.toUcs4()) {
            if (c >= 0x20 && c < 0x7F)
                out += QChar(char16_t(c));
            else
                out += QStringLiteral("\\u{%1}").arg(uint(c), 0, 16);
        }
    }
    return out;
}

// A random edit script that starts from the window's start text. Its steps depend on neither
// the layout (no Up, Down, Home, End: wrapped rows differ between widgets) nor grapheme rules
// (no combining marks, no complex scripts) nor undo granularity (no undo). The character GBK
// cannot hold is a Latin one: the text editor moves into the middle of an emoji that a Thai
// character follows, and Delete then takes half of it.
QStringList randomScript(QRandomGenerator &random)
{
    static const QStringList typed {"a", "Z", "0", "9", " ", "~", ".", "中", "文", "汉",
        QStringLiteral("é"), QStringLiteral("€"), QStringLiteral("ő")};
    static const QStringList pasted {"x\ny", "x\r\ny", "x\ry", "z\r", "\r\n",
        QStringLiteral("x\u2029y"), QStringLiteral("x\u2028y"), QStringLiteral("a\u00A0b"), "\t",
        QStringLiteral("\U0001F600"), QStringLiteral("中文\n"), "one\ntwo\nthree",
        QStringLiteral("€5")};
    // Each key with the number of chances it has among all steps.
    static const QList<std::pair<QString, int>> keys {{"Return", 8}, {"Backspace", 10}, {"Del", 8},
        {"Left", 8}, {"Right", 8}, {"Ctrl+Home", 3}, {"Ctrl+End", 3}, {"Shift+Left", 6},
        {"Shift+Right", 6}, {"Ctrl+A", 2}, {"Ctrl+X", 3}, {"Ctrl+C", 3}, {"Ctrl+V", 3}};
    const int typeChances = 30;
    const int pasteChances = 8;
    int allChances = typeChances + pasteChances;
    for (const auto &key : keys)
        allChances += key.second;

    QStringList script {QStringLiteral("set:http://www.example.com\n"),
        random.bounded(2) ? QStringLiteral("key:Ctrl+Home") : QStringLiteral("key:Ctrl+End"),
        QStringLiteral("clipboard:clip")};
    const int steps = int(random.bounded(1, 41));
    for (int i = 0; i < steps; ++i) {
        int pick = int(random.bounded(allChances));
        if (pick < typeChances) {
            script << QStringLiteral("type:") + typed[random.bounded(int(typed.size()))];
            continue;
        }
        pick -= typeChances;
        if (pick < pasteChances) {
            script << QStringLiteral("paste:") + pasted[random.bounded(int(pasted.size()))];
            continue;
        }
        pick -= pasteChances;
        for (const auto &[key, chances] : keys) {
            if (pick < chances) {
                script << QStringLiteral("key:") + key;
                break;
            }
            pick -= chances;
        }
    }
    return script;
}

// Network is the window as a TCP client; Server, the window as a TCP server.
enum Link { Serial, Network, Server, Udp };

// Megabytes of hex text: the bytes 00h, 07h, 0Eh ..., each as two digits and a separator that
// changes from byte to byte (a blank, nothing, a line break), so that hex and text sends of it
// differ. seed tells two such texts apart.
struct LargeSend
{
    QString text;
    QByteArray textBytes;
    QByteArray hexBytes;
};

LargeSend largeSend(qsizetype count, int seed)
{
    static const char digits[] = "0123456789ABCDEF";
    static const char *const separators[] = {" ", "", "\n", " ", ""};
    LargeSend send;
    send.hexBytes.resize(count);
    QByteArray text(3 * count, Qt::Uninitialized);
    char *out = text.data();
    for (qsizetype i = 0; i < count; ++i) {
        const auto b = quint8(i * 7 + i / 251 + seed);
        send.hexBytes[i] = char(b);
        *out++ = digits[b >> 4];
        *out++ = digits[b & 15];
        for (const char *c = separators[i % 5]; *c; ++c)
            *out++ = *c;
    }
    text.truncate(out - text.constData());
    send.text = QString::fromLatin1(text);
    send.textBytes = text.replace("\n", "\r\n");
    return send;
}

// Whether part is where whole starts.
bool isPrefix(const QByteArray &part, const QByteArray &whole)
{
    return part.size() <= whole.size() && whole.startsWith(part);
}

} // namespace

class SendAreaTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void editsSendTheirBytes_data();
    void editsSendTheirBytes();
    void tabLeavesTheArea_data();
    void tabLeavesTheArea();
    void menuUndoesAPaste_data();
    void menuUndoesAPaste();
    void randomEditsSendWhatTheTextSent_data();
    void randomEditsSendWhatTheTextSent();
    void largeSendIsTheTextAtTheClick_data();
    void largeSendIsTheTextAtTheClick();
    void sendsArriveInTheOrderOfTheClicks_data();
    void sendsArriveInTheOrderOfTheClicks();
    void linkClosedMidSendOpensAgain_data();
    void linkClosedMidSendOpensAgain();

private:
    // One send area of the window, with its button, its hex box and the link's far end.
    struct Area
    {
        QWidget *memo = nullptr;
        QPushButton *button = nullptr;
        QCheckBox *hex = nullptr;
        TextSetter setText;
        std::function<QByteArray()> readSome;
    };
    // The area of the link, the network half switched to the link's mode and connected to a
    // fresh far end; no memo when that fails.
    Area area(Link link);
    Area serverArea();
    Area udpArea();
    // Presses the area's send button, then sends the marker: what the far end reads up to and
    // including the marker.
    QByteArray send(const Area &area);
    // Sends the marker: what the far end reads up to and including it.
    QByteArray sendMarker(const Area &area);

    std::unique_ptr<MessageBoxCatcher> m_boxes;
    std::unique_ptr<PtyPort> m_pty;
    std::unique_ptr<QTcpServer> m_peerServer;
    std::unique_ptr<TForm1> m_form;
    QTcpSocket *m_peer = nullptr;
    std::unique_ptr<QObject> m_clients;
    std::unique_ptr<QUdpSocket> m_udpPeer;
};

void SendAreaTest::init()
{
    m_boxes = std::make_unique<MessageBoxCatcher>();
    m_pty = std::make_unique<PtyPort>();
    QVERIFY(m_pty->isValid());
    m_peerServer = std::make_unique<QTcpServer>();
    QVERIFY(m_peerServer->listen(QHostAddress::LocalHost, 0));
    m_form = makeForm();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));

    m_form->Button1->click();
    QCOMPARE(m_form->Button1->text(), kClose);

    m_form->Edit1->setText(QStringLiteral("127.0.0.1"));
    m_form->Edit2->setText(QString::number(m_peerServer->serverPort()));
    m_form->Button4->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Button4->text(), kDisconnect, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(m_peerServer->hasPendingConnections(), 10000);
    m_peer = m_peerServer->nextPendingConnection();
    m_peer->setParent(m_peerServer.get());
}

void SendAreaTest::cleanup()
{
    QVERIFY(m_boxes->boxes.isEmpty());
    m_form.reset();
    m_udpPeer.reset();
    m_clients.reset();
    m_peer = nullptr;
    m_peerServer.reset();
    m_pty.reset();
    m_boxes.reset();
}

SendAreaTest::Area SendAreaTest::area(Link link)
{
    switch (link) {
    case Serial:
        return {m_form->Memo2, m_form->Button2, m_form->CK_send,
            [memo = m_form->Memo2](const QString &text) { memo->setPlainText(text); },
            [pty = m_pty.get()] { return pty->readUntilQuiet(0); }};
    case Network:
        return {m_form->Memo4, m_form->Button3, m_form->ck_netsend,
            [memo = m_form->Memo4](const QString &text) { memo->setPlainText(text); },
            [peer = m_peer] { return peer->readAll(); }};
    case Server:
        return serverArea();
    case Udp:
        return udpArea();
    }
    return {};
}

SendAreaTest::Area SendAreaTest::serverArea()
{
    if (m_form->ComboBox2->currentIndex() != 1) {
        m_form->ComboBox2->setCurrentIndex(1);
        m_form->Edit2->setText(QStringLiteral("0"));
        m_form->Button4->click();
    }
    TServerSocket *server = m_form->ServerSocket1;
    m_clients = std::make_unique<QObject>();
    auto *client = new QTcpSocket(m_clients.get());
    client->connectToHost(QHostAddress::LocalHost, server->listeningPort());
    if (!client->waitForConnected(10000)
        || !QTest::qWaitFor([&] { return server->ActiveConnections() == 1; }, 10000))
        return {};
    return {m_form->Memo4, m_form->Button3, m_form->ck_netsend,
        [memo = m_form->Memo4](const QString &text) { memo->setPlainText(text); },
        [client] { return client->readAll(); }};
}

SendAreaTest::Area SendAreaTest::udpArea()
{
    m_form->ComboBox2->setCurrentIndex(2);
    m_udpPeer = std::make_unique<QUdpSocket>();
    if (!m_udpPeer->bind(QHostAddress::LocalHost, 0))
        return {};
    m_form->Edit1->setText(QStringLiteral("127.0.0.1"));
    m_form->Edit2->setText(QString::number(m_udpPeer->localPort()));
    return {m_form->Memo4, m_form->Button3, m_form->ck_netsend,
        [memo = m_form->Memo4](const QString &text) { memo->setPlainText(text); },
        [peer = m_udpPeer.get()] {
            // One datagram per send, in the order sent, one after another.
            QByteArray got;
            while (peer->hasPendingDatagrams())
                got += peer->receiveDatagram().data();
            return got;
        }};
}

QByteArray SendAreaTest::send(const Area &area)
{
    area.button->click();
    return sendMarker(area);
}

QByteArray SendAreaTest::sendMarker(const Area &area)
{
    area.hex->setChecked(false);
    area.setText(kMarker);
    area.button->click();
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            got += area.readSome();
            return got.endsWith(kMarker.toLatin1());
        },
        60000);
    return got;
}

void SendAreaTest::editsSendTheirBytes_data()
{
    QTest::addColumn<int>("link");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QByteArray>("wire");

    const QList<std::pair<Link, const char *>> links {
        {Serial, "serial"}, {Network, "network"}, {Server, "TCP server"}, {Udp, "UDP"}};
    const auto row
        = [&](const char *name, bool hex, const QStringList &script, const QByteArray &wire) {
              for (const auto &[link, linkName] : links)
                  QTest::addRow("%s: %s", linkName, name) << int(link) << hex << script << wire;
          };
    const auto text = [&](const char *name, const QStringList &script, const QByteArray &wire) {
        row(name, false, script, wire);
    };
    const auto hex = [&](const char *name, const QStringList &script, const QByteArray &wire) {
        row(name, true, script, wire);
    };

    // Typing and line breaks.
    text("typed after the start text", {"key:Ctrl+End", "type:abc"}, kStartWire + "abc");
    text("typed before the start text", {"key:Ctrl+Home", "type:>"}, ">" + kStartWire);
    text("typed ASCII", {"set:", "key:Ctrl+End", "type:Hello, World 123!~"}, "Hello, World 123!~");
    text("Enter", {"set:", "key:Ctrl+End", "type:ab", "key:Return", "type:cd"}, "ab\r\ncd");
    text("Enter twice at the end", {"set:", "key:Ctrl+End", "type:a", "key:Return, Return"},
        "a\r\n\r\n");
    text("Shift+Enter", {"set:ab", "key:Ctrl+End", "key:Shift+Return", "type:c"}, "ab\r\nc");
    text("keypad Enter", {"set:ab", "key:Ctrl+End", "key:Num+Enter", "type:c"}, "ab\r\nc");
    text("Enter inside a line", {"set:abcd", "key:Ctrl+Home", "key:Right, Right", "key:Return"},
        "ab\r\ncd");

    // Pasted line breaks and blanks.
    text("paste with LF", {"set:", "key:Ctrl+End", "paste:a\nb"}, "a\r\nb");
    text("paste with CR LF", {"set:", "key:Ctrl+End", "paste:a\r\nb"}, "a\r\nb");
    text("paste with a lone CR", {"set:", "key:Ctrl+End", "paste:a\rb"}, "a\r\nb");
    text("paste ending in a lone CR", {"set:", "key:Ctrl+End", "paste:a\r"}, "a\r\n");
    text("paste with CR CR LF", {"set:", "key:Ctrl+End", "paste:a\r\r\nb"}, "a\r\n\r\nb");
    text("paste with LF CR", {"set:", "key:Ctrl+End", "paste:a\n\rb"}, "a\r\n\r\nb");
    text("paste with U+2029", {"set:", "key:Ctrl+End", QStringLiteral("paste:a\u2029b")}, "a\r\nb");
    text("paste with U+2028", {"set:", "key:Ctrl+End", QStringLiteral("paste:a\u2028b")}, "a\r\nb");
    text("paste with a no-break space", {"set:", "key:Ctrl+End", QStringLiteral("paste:a\u00A0b")},
        "a b");
    text("typed no-break space", {"set:", "key:Ctrl+End", QStringLiteral("type:a\u00A0b")}, "a b");
    text("paste with a tab", {"set:", "key:Ctrl+End", "paste:a\tb"}, "a\tb");
    text("paste with VT and FF", {"set:", "key:Ctrl+End", "paste:a\v\fb"}, "a\v\fb");

    // Characters and their GBK bytes.
    text("typed GBK text", {"set:", "key:Ctrl+End", "type:中文"}, "\xD6\xD0\xCE\xC4");
    text("pasted GBK text", {"set:", "key:Ctrl+End", "paste:中文"}, "\xD6\xD0\xCE\xC4");
    text("euro sign", {"set:", "key:Ctrl+End", QStringLiteral("type:€")}, "\x80");
    text("character GBK cannot hold", {"set:", "key:Ctrl+End", QStringLiteral("type:aกb")}, "a?b");
    text("pasted emoji", {"set:", "key:Ctrl+End", QStringLiteral("paste:a\U0001F600b")}, "a?b");

    // Deleting and moving over line breaks and double-byte characters.
    text("Backspace over a line break",
        {"set:ab\ncd", "key:Ctrl+End", "key:Left, Left", "key:Backspace"}, "abcd");
    text("Delete over a line break", {"set:ab\ncd", "key:Ctrl+Home", "key:Right, Right", "key:Del"},
        "abcd");
    text("Backspace over a double-byte character",
        {"set:a中b", "key:Ctrl+End", "key:Left", "key:Backspace"}, "ab");
    text("Delete over a double-byte character",
        {"set:a中b", "key:Ctrl+Home", "key:Right", "key:Del"}, "ab");
    text("Backspace over an emoji",
        {QStringLiteral("set:a\U0001F600b"), "key:Ctrl+End", "key:Left", "key:Backspace"}, "ab");
    text("Right over a double-byte character", {"set:中文", "key:Ctrl+Home", "key:Right", "type:x"},
        "\xD6\xD0x\xCE\xC4");
    text("Left over a line break", {"set:ab\ncd", "key:Ctrl+End", "key:Left, Left, Left", "type:x"},
        "abx\r\ncd");
    text("Backspace at the start", {"set:ab", "key:Ctrl+Home", "key:Backspace"}, "ab");
    text("Delete at the end", {"set:ab", "key:Ctrl+End", "key:Del"}, "ab");
    text("Backspace in an empty area", {"set:", "key:Ctrl+End", "key:Backspace"}, "");

    // Selections.
    text("select all and type", {"set:abc\ndef", "key:Ctrl+A", "type:x"}, "x");
    text("select all and Delete", {"set:abc\ndef", "key:Ctrl+A", "key:Del"}, "");
    text("select all and paste", {"set:abc", "key:Ctrl+A", "paste:中\n"}, "\xD6\xD0\r\n");
    text("Shift+Left selects, typing replaces",
        {"set:abcd", "key:Ctrl+End", "key:Shift+Left, Shift+Left", "type:x"}, "abx");
    text("selection across a line break, Backspace",
        {"set:ab\ncd", "key:Ctrl+Home", "key:Right, Right, Shift+Right, Shift+Right",
            "key:Backspace"},
        "abd");
    text("Left ends a selection at its start",
        {"set:abcd", "key:Ctrl+End", "key:Shift+Left, Shift+Left, Left", "type:x"}, "abxcd");
    text("Right ends a selection at its end",
        {"set:abcd", "key:Ctrl+Home", "key:Shift+Right, Shift+Right, Right", "type:x"}, "abxcd");

    // Clipboard.
    text("cut then paste",
        {"set:abc", "key:Ctrl+Home", "key:Shift+Right", "key:Ctrl+X", "key:Ctrl+End", "key:Ctrl+V"},
        "bca");
    text("cut a line break then paste",
        {"set:ab\ncd", "key:Ctrl+Home", "key:Right, Shift+Right, Shift+Right", "key:Ctrl+X",
            "key:Ctrl+End", "key:Ctrl+V"},
        "acdb\r\n");
    text("copy a double-byte character then paste",
        {"set:中x", "key:Ctrl+Home", "key:Shift+Right", "key:Ctrl+C", "key:Ctrl+End", "key:Ctrl+V"},
        "\xD6\xD0x\xD6\xD0");
    text("copy without a selection keeps the clipboard",
        {"set:ab", "clipboard:Q", "key:Ctrl+End", "key:Ctrl+C", "key:Ctrl+V"}, "abQ");
    text("cut without a selection keeps text and clipboard",
        {"set:ab", "clipboard:Q", "key:Ctrl+End", "key:Ctrl+X", "key:Ctrl+V"}, "abQ");

    // Undo and redo, in cases that do not depend on how much one undo step takes back.
    text("undo at the start keeps the start text", {"key:Ctrl+Z"}, kStartWire);
    text("undo of a paste", {"set:ab", "key:Ctrl+End", "paste:XY", "key:Ctrl+Z"}, "ab");
    text("undo of a paste over a selection", {"set:abc", "key:Ctrl+A", "paste:Z", "key:Ctrl+Z"},
        "abc");
    text("undo of one typed character", {"set:ab", "key:Ctrl+End", "type:x", "key:Ctrl+Z"}, "ab");
    text("undo takes back the paste, not the typing before it",
        {"set:ab", "key:Ctrl+End", "type:x", "paste:Y", "key:Ctrl+Z"}, "abx");
    text("undo of the second of two pastes",
        {"set:ab", "key:Ctrl+End", "paste:X", "paste:Y", "key:Ctrl+Z"}, "abX");
    text("undo of Enter", {"set:ab", "key:Ctrl+End", "key:Return", "key:Ctrl+Z"}, "ab");
    text("undo of Backspace over a line break",
        {"set:ab\ncd", "key:Ctrl+End", "key:Left, Left, Backspace", "key:Ctrl+Z"}, "ab\r\ncd");
    text("typing after undoing a Backspace goes after what came back",
        {"set:abc", "key:Ctrl+End", "key:Backspace", "key:Ctrl+Z", "type:d"}, "abcd");
    text("undo of select all and Delete", {"set:ab\ncd", "key:Ctrl+A", "key:Del", "key:Ctrl+Z"},
        "ab\r\ncd");
    text("undo of a cut",
        {"set:abc", "key:Ctrl+Home", "key:Shift+Right", "key:Ctrl+X", "key:Ctrl+Z"}, "abc");
    text("undo then redo with Ctrl+Y",
        {"set:ab", "key:Ctrl+End", "paste:XY", "key:Ctrl+Z", "key:Ctrl+Y"}, "abXY");
    text("undo then redo with Ctrl+Shift+Z",
        {"set:ab", "key:Ctrl+End", "paste:XY", "key:Ctrl+Z", "key:Ctrl+Shift+Z"}, "abXY");
    text("undo twice, redo once",
        {"set:ab", "key:Ctrl+End", "paste:X", "paste:Y", "key:Ctrl+Z, Ctrl+Z", "key:Ctrl+Y"},
        "abX");
    text("an edit after undo leaves nothing to redo",
        {"set:ab", "key:Ctrl+End", "paste:X", "key:Ctrl+Z", "paste:Y", "key:Ctrl+Y"}, "abY");

    // Hex mode: the same bytes taken as hex text.
    hex("digits, blanks and a line break", {"set:41 42\n43"}, "ABC");
    hex("typed digits and Enter", {"set:", "key:Ctrl+End", "type:41", "key:Return", "type:42"},
        "AB");
    hex("Enter between the digits of a pair",
        {"set:", "key:Ctrl+End", "type:4", "key:Return", "type:1"}, "A");
    hex("lower-case digits", {"set:", "key:Ctrl+End", "type:6a ff"}, "\x6A\xFF");
    hex("zero bytes", {"set:", "key:Ctrl+End", "type:00 00"}, QByteArray(2, '\0'));
    hex("pasted tab and lone CR", {"set:", "key:Ctrl+End", "paste:41\t42\r43"}, "ABC");
    hex("pasted U+2029 and U+2028",
        {"set:", "key:Ctrl+End", QStringLiteral("paste:41\u202942\u202843")}, "ABC");
    hex("pasted no-break space", {"set:", "key:Ctrl+End", QStringLiteral("paste:41\u00A042")},
        "AB");
    hex("odd last digit dropped", {"set:", "key:Ctrl+End", "type:414"}, "A");
    hex("a double-byte character takes two digit places", {"set:", "key:Ctrl+End", "type:4中1"},
        "\x40\x01");
    hex("a character GBK cannot hold is a digit of value 0",
        {"set:", "key:Ctrl+End", QStringLiteral("type:4ก")}, "\x40");
    hex("Backspace then a digit", {"set:4142", "key:Ctrl+End", "key:Backspace", "type:3"}, "AC");
    hex("undo of a paste", {"set:41", "key:Ctrl+End", "paste:42", "key:Ctrl+Z"}, "A");
}

void SendAreaTest::editsSendTheirBytes()
{
    QFETCH(int, link);
    QFETCH(bool, hex);
    QFETCH(QStringList, script);
    QFETCH(QByteArray, wire);
    const Area a = area(Link(link));
    QVERIFY(a.memo);
    runScript(a.memo, a.setText, script);
    a.hex->setChecked(hex);
    QCOMPARE(send(a), wire + kMarker.toLatin1());
}

void SendAreaTest::tabLeavesTheArea_data()
{
    QTest::addColumn<int>("link");
    QTest::addColumn<bool>("backwards");
    QTest::addColumn<QString>("next");
    QTest::newRow("serial area, Tab") << int(Serial) << false << "Button2";
    QTest::newRow("serial area, Shift+Tab") << int(Serial) << true << "chk_ComHex";
    QTest::newRow("network area, Tab") << int(Network) << false << "Button3";
    QTest::newRow("network area, Shift+Tab") << int(Network) << true << "chk_TcpHex";
}

void SendAreaTest::tabLeavesTheArea()
{
    QFETCH(int, link);
    QFETCH(bool, backwards);
    QFETCH(QString, next);
    const Area a = area(Link(link));
    a.memo->setFocus();
    QTRY_VERIFY(a.memo->hasFocus());
    if (backwards)
        QTest::keyClick(a.memo, Qt::Key_Backtab, Qt::ShiftModifier);
    else
        QTest::keyClick(a.memo, Qt::Key_Tab);
    QVERIFY(QApplication::focusWidget());
    QCOMPARE(QApplication::focusWidget()->objectName(), next);
    // The key moved the focus and put nothing into the area.
    QCOMPARE(send(a), kStartWire + kMarker.toLatin1());
}

void SendAreaTest::menuUndoesAPaste_data()
{
    QTest::addColumn<int>("link");
    QTest::newRow("serial area") << int(Serial);
    QTest::newRow("network area") << int(Network);
}

void SendAreaTest::menuUndoesAPaste()
{
    QFETCH(int, link);
    const Area a = area(Link(link));
    runScript(a.memo, a.setText, {"set:ab", "key:Ctrl+End", "paste:XY"});
    // The first entry of the area's menu undoes. The menu may run in an event loop of its own,
    // so a timer looks for it and chooses the entry.
    bool shown = false;
    bool enabled = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &poll, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu || shown)
            return;
        shown = true;
        const QList<QAction *> actions = menu->actions();
        enabled = !actions.isEmpty() && actions.first()->isEnabled();
        if (enabled)
            actions.first()->trigger();
        menu->close();
    });
    poll.start(10);
    const QPoint at(5, 5);
    QContextMenuEvent event(QContextMenuEvent::Keyboard, at, a.memo->mapToGlobal(at));
    QApplication::sendEvent(a.memo, &event);
    QTRY_VERIFY_WITH_TIMEOUT(shown, 10000);
    QVERIFY(enabled);
    QCOMPARE(send(a), "ab" + kMarker.toLatin1());
}

void SendAreaTest::randomEditsSendWhatTheTextSent_data()
{
    QTest::addColumn<quint32>("seed");
    for (quint32 seed : {1u, 2u, 3u, 4u})
        QTest::addRow("seed %u", seed) << seed;
}

void SendAreaTest::randomEditsSendWhatTheTextSent()
{
    QFETCH(quint32, seed);
    // Each script goes first to a text editor set up as the areas were, then to the network
    // area: the area must send what the editor's text, given to an area as a whole (whose
    // rules the table above holds), sends.
    QPlainTextEdit reference;
    reference.resize(285, 77);
    reference.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    reference.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    reference.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    reference.setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    reference.setTabChangesFocus(true);
    const TextSetter setReference = [&](const QString &text) { reference.setPlainText(text); };

    const Area a = area(Network);
    QRandomGenerator random(seed);
    for (int n = 0; n < 50; ++n) {
        const QStringList script = randomScript(random);
        runScript(&reference, setReference, script);
        GbkMemo whole;
        whole.setPlainText(reference.toPlainText());
        const QByteArray expected = whole.text() + kMarker.toLatin1();
        runScript(a.memo, a.setText, script);
        const QByteArray got = send(a);
        if (got != expected) {
            QFAIL(qPrintable(QStringLiteral("script %1: %2\n   sent:     %3\n   expected: %4")
                                 .arg(n)
                                 .arg(describe(script), QString::fromLatin1(got.toHex(' ')),
                                     QString::fromLatin1(expected.toHex(' ')))));
        }
    }
}

void SendAreaTest::largeSendIsTheTextAtTheClick_data()
{
    QTest::addColumn<int>("link");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QStringList>("edit");

    const QList<std::pair<Link, const char *>> links {
        {Serial, "serial"}, {Network, "network"}, {Server, "TCP server"}};
    const QList<std::pair<const char *, QStringList>> edits {{"cleared", {"key:Ctrl+A", "key:Del"}},
        {"typed into", {"key:Ctrl+Home", "type:xyz", "key:Ctrl+End", "type:0"}},
        {"replaced", {"set:41"}}};
    for (const auto &[link, linkName] : links) {
        for (const auto &[editName, edit] : edits) {
            QTest::addRow("%s, hex, %s", linkName, editName) << int(link) << true << edit;
            QTest::addRow("%s, text, %s", linkName, editName) << int(link) << false << edit;
        }
    }
}

void SendAreaTest::largeSendIsTheTextAtTheClick()
{
    QFETCH(int, link);
    QFETCH(bool, hex);
    QFETCH(QStringList, edit);
    const Area a = area(Link(link));
    QVERIFY(a.memo);
    const LargeSend large = largeSend(2000000, 0);
    a.setText(large.text);
    a.hex->setChecked(hex);
    // The edit follows the click at once, before a byte can have left.
    a.button->click();
    runScript(a.memo, a.setText, edit);
    const QByteArray expected = (hex ? large.hexBytes : large.textBytes) + kMarker.toLatin1();
    const QByteArray got = sendMarker(a);
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
}

void SendAreaTest::sendsArriveInTheOrderOfTheClicks_data()
{
    QTest::addColumn<int>("link");
    QTest::newRow("serial") << int(Serial);
    QTest::newRow("network") << int(Network);
    QTest::newRow("TCP server") << int(Server);
}

void SendAreaTest::sendsArriveInTheOrderOfTheClicks()
{
    QFETCH(int, link);
    const Area a = area(Link(link));
    QVERIFY(a.memo);
    // Two hex sends of megabytes, each clicked while the one before is still converting and
    // going out, then a short text.
    const LargeSend first = largeSend(1500000, 1);
    const LargeSend second = largeSend(1500000, 2);
    a.hex->setChecked(true);
    a.setText(first.text);
    a.button->click();
    a.setText(second.text);
    a.button->click();
    a.hex->setChecked(false);
    a.setText(QStringLiteral("tail"));
    a.button->click();
    const QByteArray expected = first.hexBytes + second.hexBytes + "tail" + kMarker.toLatin1();
    const QByteArray got = sendMarker(a);
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
}

void SendAreaTest::linkClosedMidSendOpensAgain_data()
{
    QTest::addColumn<int>("link");
    QTest::addColumn<QString>("close");
    QTest::newRow("serial port closed") << int(Serial) << "button";
    QTest::newRow("network disconnected") << int(Network) << "button";
    QTest::newRow("network mode switched") << int(Network) << "mode";
    QTest::newRow("server stopped") << int(Server) << "button";
}

void SendAreaTest::linkClosedMidSendOpensAgain()
{
    QFETCH(int, link);
    QFETCH(QString, close);
    const Area a = area(Link(link));
    QVERIFY(a.memo);
    // Far more than the system's buffers hold, none of it read before the close.
    const LargeSend large = largeSend(4000000, 3);
    a.setText(large.text);
    a.hex->setChecked(true);
    a.button->click();
    QTcpSocket *oldPeer = link == Network ? m_peer
        : link == Server                  ? m_clients->findChild<QTcpSocket *>()
                                          : nullptr;
    QPushButton *linkButton = link == Serial ? m_form->Button1 : m_form->Button4;
    if (close == QLatin1String("mode"))
        m_form->ComboBox2->setCurrentIndex(2);
    else
        linkButton->click();
    // What the old far end gets is a start of the send (over TCP, what was converted by the
    // close leaves in good order), and then the link is gone.
    QByteArray before = a.readSome();
    if (oldPeer) {
        QVERIFY(QTest::qWaitFor(
            [&] {
                before += a.readSome();
                return oldPeer->state() == QAbstractSocket::UnconnectedState;
            },
            30000));
        before += a.readSome();
    }
    QVERIFY(isPrefix(before, large.hexBytes));

    // The link opens again at once, and a send on it carries only itself.
    Area again;
    if (link == Serial) {
        linkButton->click();
        QCOMPARE(linkButton->text(), kClose);
        again = area(Serial);
    } else if (link == Network) {
        m_form->ComboBox2->setCurrentIndex(0);
        m_form->Edit2->setText(QString::number(m_peerServer->serverPort()));
        m_form->Button4->click();
        QTRY_COMPARE_WITH_TIMEOUT(m_form->Button4->text(), kDisconnect, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_peerServer->hasPendingConnections(), 10000);
        m_peer = m_peerServer->nextPendingConnection();
        again = area(Network);
    } else {
        linkButton->click();
        again = area(Server);
    }
    QVERIFY(again.memo);
    QCOMPARE(sendMarker(again), kMarker.toLatin1());
}

QTEST_MAIN(SendAreaTest)
#include "tst_sendarea.moc"
