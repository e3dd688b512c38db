// The receive view's text as assistive technology and the clipboard read it: character offsets
// against a decoded copy of the text, across appends cut anywhere and edits anywhere; long
// texts decoded and encoded in pieces; received text announced a few times a second at most.
#include "present/gbk.h"
#include "present/gbkmemo.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTest>
#include <climits>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// How often the memo tells assistive technology of received text, at most: every 250 ms.
constexpr qint64 kAnnounceEveryMs = 250;

// The model: the system's converters on the whole text at once, below the size where they
// fail: Qt's on Linux, code page 936 on Windows, whose Qt has none for GBK.
QString decodeWhole(QByteArrayView bytes)
{
#ifdef _WIN32
    QString text(::MultiByteToWideChar(936, 0, bytes.data(), int(bytes.size()), nullptr, 0),
        Qt::Uninitialized);
    ::MultiByteToWideChar(936, 0, bytes.data(), int(bytes.size()),
        reinterpret_cast<wchar_t *>(text.data()), int(text.size()));
    return text;
#else
    QStringDecoder decoder("GBK");
    return decoder.decode(bytes);
#endif
}

QByteArray encodeWhole(const QString &text)
{
#ifdef _WIN32
    const auto *wide = reinterpret_cast<const wchar_t *>(text.utf16());
    QByteArray bytes(
        ::WideCharToMultiByte(936, 0, wide, int(text.size()), nullptr, 0, "?", nullptr),
        Qt::Uninitialized);
    ::WideCharToMultiByte(
        936, 0, wide, int(text.size()), bytes.data(), int(bytes.size()), "?", nullptr);
    return bytes;
#else
    QStringEncoder encoder("GBK");
    return encoder.encode(text);
#endif
}

QString chineseAndAscii(QRandomGenerator &gen, int chars)
{
    static const QString pool = QStringLiteral("数据串口调试接收区网络连接abc xyz 0123,.");
    QString out;
    for (int i = 0; i < chars; ++i)
        out += pool.at(gen.bounded(int(pool.size())));
    return out;
}

} // namespace

class tst_GbkMemoText : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { TestHooks::setGbkPieceSize(0); }
    void offsetsMatchModel_data();
    void offsetsMatchModel();
    void longTextsInPieces_data();
    void longTextsInPieces();
    void cutKeepsWhatItCannotCopy();
    void announcesCoalesced();
    void offsetsPastIntRange();
};

void tst_GbkMemoText::offsetsMatchModel_data()
{
    QTest::addColumn<int>("seed");
    QTest::addColumn<int>("chunk"); // largest append, in bytes; chunks cut characters anywhere
    QTest::addColumn<bool>("edits");
    QTest::addColumn<bool>("hex");
    QTest::newRow("text in small chunks") << 1 << 300 << false << false;
    QTest::newRow("text in large chunks") << 2 << 40000 << false << false;
    QTest::newRow("text and hex") << 3 << 20000 << false << true;
    QTest::newRow("text with edits") << 4 << 20000 << true << false;
    QTest::newRow("text and hex with edits") << 5 << 30000 << true << true;
    QTest::newRow("small chunks with edits") << 6 << 500 << true << true;
}

void tst_GbkMemoText::offsetsMatchModel()
{
    QFETCH(int, seed);
    QFETCH(int, chunk);
    QFETCH(bool, edits);
    QFETCH(bool, hex);
    QRandomGenerator gen {quint32(seed)};
    GbkMemo memo;
    memo.resize(400, 300);
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(&memo);
    QVERIFY(a && a->textInterface());
    QAccessibleTextInterface *t = a->textInterface();
    QByteArray pending; // what the next chunks deliver, cut anywhere
    for (int step = 0; step < 60; ++step) {
        const int op = int(gen.bounded(edits ? 5 : 3));
        if (op <= 1 || (op == 2 && !hex)) {
            if (pending.size() < chunk)
                pending += ToGbk(chineseAndAscii(gen, chunk));
            const int n = int(gen.bounded(chunk)) + 1;
            memo.appendText(QByteArrayView(pending).first(n));
            pending.remove(0, n);
        } else if (op == 2) {
            QByteArray bytes(int(gen.bounded(chunk / 3 + 1)) + 1, Qt::Uninitialized);
            for (char &c : bytes)
                c = char(gen.bounded(256));
            memo.appendHex(bytes);
        } else {
            // An edit at character boundaries: type over a random selection.
            const QString plain = decodeWhole(memo.text());
            const int from = int(gen.bounded(int(plain.size()) + 1));
            const int to = std::min<int>(int(plain.size()), from + int(gen.bounded(3000)));
            memo.setSelection(ToGbk(plain.left(from)).size(), ToGbk(plain.left(to)).size());
            if (op == 3) {
                memo.deleteSelection();
            } else {
                QKeyEvent key(
                    QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("中"));
                QApplication::sendEvent(&memo, &key);
            }
        }
        const QByteArray bytes = memo.text();
        // A lead byte at the very end waits for its trail byte: the model cannot say yet.
        const QString plain = decodeWhole(bytes);
        if (encodeWhole(plain) != bytes)
            continue;
        QCOMPARE(t->characterCount(), int(plain.size()));
        QCOMPARE(memo.characterCount(), plain.size());
        for (int k = 0; k < 8; ++k) {
            const int c = int(gen.bounded(int(plain.size()) + 1));
            const qsizetype pos = encodeWhole(plain.left(c)).size();
            QCOMPARE(memo.characterOffset(pos), qsizetype(c));
            QCOMPARE(memo.characterPosition(c), pos);
            const int len = int(gen.bounded(200));
            QCOMPARE(t->text(c, c + len), plain.mid(c, len));
            memo.setSelection(pos, pos);
            QCOMPARE(t->cursorPosition(), c);
        }
    }
}

void tst_GbkMemoText::longTextsInPieces_data()
{
    QTest::addColumn<int>("pieceSize");
    QTest::newRow("two bytes") << 2;
    QTest::newRow("odd pieces") << 7;
    QTest::newRow("larger pieces") << 1000;
    QTest::newRow("one piece") << (1 << 20);
}

void tst_GbkMemoText::longTextsInPieces()
{
    QFETCH(int, pieceSize);
    QRandomGenerator gen(9);
    const QString text = chineseAndAscii(gen, 3000);
    const QByteArray bytes = encodeWhole(text);
    TestHooks::setGbkPieceSize(pieceSize);
    QCOMPARE(FromGbk(bytes), text);
    QCOMPARE(ToGbk(text), bytes);

    GbkMemo memo;
    memo.appendText(bytes);
    QCOMPARE(memo.plainText(), text);
    // A selection much longer than a piece, starting and ending anywhere.
    const int from = 11, to = int(text.size()) - 13;
    const qsizetype a = bytes.size() - encodeWhole(text.mid(from)).size();
    const qsizetype b = encodeWhole(text.left(to)).size();
    memo.setSelection(a, b);
    memo.copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), text.mid(from, to - from));
    QCOMPARE(memo.text(), bytes);
    QGuiApplication::clipboard()->clear();
    memo.cut();
    QCOMPARE(QGuiApplication::clipboard()->text(), text.mid(from, to - from));
    QCOMPARE(memo.text(), bytes.left(a) + bytes.mid(b));
    // Pasted back, longer than a piece too.
    memo.paste();
    QCOMPARE(memo.text(), bytes);
}

void tst_GbkMemoText::cutKeepsWhatItCannotCopy()
{
    // A lead byte at the end decodes to nothing until its trail byte comes.
    GbkMemo memo;
    memo.appendText("ab\xB0");
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    memo.setSelection(2, 3);
    memo.cut();
    QCOMPARE(memo.text(), QByteArray("ab\xB0"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
}

void tst_GbkMemoText::announcesCoalesced()
{
    GbkMemo memo;
    memo.show();
    QSignalSpy spy(&memo, &GbkMemo::textAnnounced);
    // Chunks that cut a double-byte character in two.
    const QByteArray lead = ToGbk(QStringLiteral("数")).left(1);
    const QByteArray chunk = ToGbk(QStringLiteral("数据 ")).mid(1) + lead;
    QElapsedTimer flood;
    flood.start();
    memo.appendText(ToGbk(QStringLiteral("开始")) + lead);
    // A flood: hundreds of chunks with the event loop running between them.
    for (int i = 0; i < 300; ++i) {
        memo.appendText(chunk);
        QCoreApplication::processEvents();
    }
    memo.appendText(ToGbk(QStringLiteral("数")).mid(1));
    auto announced = [&spy] {
        qsizetype n = 0;
        for (const QList<QVariant> &args : spy)
            n += args.at(1).toString().size();
        return n;
    };
    QTRY_COMPARE(announced(), memo.characterCount());
    // One announcement a quarter of a second at most, however many chunks came: the bound
    // follows the time the flood took, which an emulated or busy machine stretches.
    const qint64 most = flood.elapsed() / kAnnounceEveryMs + 2;
    QVERIFY2(spy.size() <= most,
        qPrintable(QStringLiteral("%1 in %2 ms").arg(spy.size()).arg(flood.elapsed())));
    // Together they tell every character once, in order, each from where it starts.
    QString told;
    for (const QList<QVariant> &args : spy) {
        QCOMPARE(args.at(0).value<qsizetype>(), told.size());
        told += args.at(1).toString();
    }
    QCOMPARE(told, memo.plainText());
    // Text set as a whole is no news; only what is received after it is.
    memo.setText("reset");
    spy.clear();
    memo.appendText("new");
    QTRY_COMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).value<qsizetype>(), qsizetype(5));
    QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("new"));
}

void tst_GbkMemoText::offsetsPastIntRange()
{
    // Over 2^31 characters of hex text (3 a byte, about 700 MiB held): the interface counts in
    // ints, so it reads the first INT_MAX of them, and a caret past them at the last.
    GbkMemo memo;
    memo.resize(400, 300);
    const QByteArray chunk(64 << 20, 'A');
    const qint64 target = (qint64(1) << 31) + 3000;
    while (memo.characterCount() < target) {
        const qint64 bytes = (target - memo.characterCount() + 2) / 3;
        memo.appendHex(QByteArrayView(chunk).first(std::min<qint64>(chunk.size(), bytes)));
    }
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(&memo);
    QVERIFY(a && a->textInterface());
    QAccessibleTextInterface *t = a->textInterface();
    QCOMPARE(t->characterCount(), INT_MAX);
    memo.setSelection(memo.textLength(), memo.textLength());
    QCOMPARE(t->cursorPosition(), INT_MAX);
    // INT_MAX is 3 * 715827882 + 1: the text ends a group's first digit in.
    QCOMPARE(t->text(INT_MAX - 4, INT_MAX), QStringLiteral("41 4"));
    t->setCursorPosition(INT_MAX - 1);
    QCOMPARE(t->cursorPosition(), INT_MAX - 1);
    QCOMPARE(memo.caretPosition(), qsizetype(INT_MAX - 1));
    memo.setSelection(10, memo.textLength());
    int start = -1;
    int end = -1;
    t->selection(0, &start, &end);
    QCOMPARE(start, 10);
    QCOMPARE(end, INT_MAX);
    // Text received past the range is still announced, with its real offset.
    QSignalSpy spy(&memo, &GbkMemo::textAnnounced);
    QTRY_COMPARE(spy.size(), 1); // the text held so far, from its start
    spy.clear();
    memo.appendHex("B");
    QTRY_COMPARE(spy.size(), 1);
    QVERIFY(spy.at(0).at(0).value<qsizetype>() > qsizetype(INT_MAX));
    QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("42 "));
}

QTEST_MAIN(tst_GbkMemoText)
#include "tst_gbkmemotext.moc"
