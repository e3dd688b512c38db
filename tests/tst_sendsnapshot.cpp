// What a send takes from its area at the click: the area's bytes as they were then, shared and
// not copied, whatever is done to the area afterwards; and hex converted from them piece by
// piece, with pairs split between the area's pieces, into the bytes the text stands for.
#include "io/piecechannel.h"
#include "present/gbkmemo.h"
#include "present/sendarea.h"
#include "socketpair.h"

#include <QApplication>
#include <QClipboard>
#include <QRandomGenerator>
#include <QTest>

namespace {

// Bytes that are neither zero nor line breaks, so that the area keeps them as given.
QByteArray plainBytes(QRandomGenerator &random, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(random.bounded(0x20, 0x7F));
    return bytes;
}

// The bytes 00h, 07h, 0Eh ... as hex text, every byte's two digits and then the separator the
// pattern gives: a blank, nothing, a line break. first goes before it all.
struct HexCase
{
    QByteArray text;
    QByteArray bytes;
};

HexCase hexCase(qsizetype count, const QByteArray &first)
{
    static const char digits[] = "0123456789abcdef";
    static const char *const separators[] = {" ", "", "\r\n", " ", ""};
    HexCase c {first, {}};
    for (qsizetype i = 0; i < count; ++i) {
        const auto b = quint8(i * 7 + i / 251);
        c.bytes += char(b);
        c.text += digits[b >> 4];
        c.text += digits[b & 15];
        c.text += separators[i % 5];
    }
    return c;
}

QByteArray sent(WriteQueue queue)
{
    SocketPair pair;
    return pair.drain(queue);
}

} // namespace

class SendSnapshotTest : public QObject
{
    Q_OBJECT

private slots:
    void snapshotsStayAsTaken_data();
    void snapshotsStayAsTaken();
    void snapshotSurvivesCompactionAndClear();
    void textSendIsTheSnapshot();
    void hexAcrossPiecesAndBlocks_data();
    void hexAcrossPiecesAndBlocks();
    void datagramStopsAtItsLimit_data();
    void datagramStopsAtItsLimit();
    void droppedHexSendStopsConverting();
};

void SendSnapshotTest::snapshotsStayAsTaken_data()
{
    QTest::addColumn<quint32>("seed");
    for (quint32 seed : {1u, 2u, 3u, 4u, 5u})
        QTest::addRow("seed %u", seed) << seed;
}

void SendSnapshotTest::snapshotsStayAsTaken()
{
    QFETCH(quint32, seed);
    QRandomGenerator random(seed);
    GbkMemo memo;
    std::vector<std::pair<BytePieces, QByteArray>> taken;
    for (int step = 0; step < 300; ++step) {
        const qsizetype size = memo.textLength();
        switch (random.bounded(7)) {
        case 0:
            memo.appendText(plainBytes(random, random.bounded(1, 3000)));
            break;
        case 1:
            memo.appendHex(plainBytes(random, random.bounded(1, 500)));
            break;
        case 2: {
            const qsizetype from = random.bounded(size + 1);
            memo.setSelection(from, from + random.bounded(qsizetype(200)));
            memo.deleteSelection();
            break;
        }
        case 3: {
            const qsizetype at = random.bounded(size + 1);
            memo.setSelection(at, at);
            QApplication::clipboard()->setText(QString::fromLatin1(plainBytes(random, 40)));
            memo.paste();
            break;
        }
        case 4:
            if (random.bounded(10) == 0)
                memo.setText(plainBytes(random, random.bounded(1, 100)));
            break;
        case 5:
            if (random.bounded(20) == 0)
                memo.clear();
            break;
        default:
            taken.emplace_back(SendAreaBytes(&memo), memo.text());
            break;
        }
    }
    QVERIFY(taken.size() > 10);
    memo.clear();
    for (const auto &[pieces, text] : taken)
        QVERIFY(joined(pieces) == text);
}

void SendSnapshotTest::snapshotSurvivesCompactionAndClear()
{
    // Most of a large text deleted: the area moves what is left into fresh blocks.
    QRandomGenerator random(7);
    const QByteArray large = plainBytes(random, qsizetype(9) << 20);
    GbkMemo memo;
    memo.setText(large);
    const BytePieces whole = SendAreaBytes(&memo);
    memo.setSelection(100, large.size() - 100);
    memo.deleteSelection();
    const BytePieces rest = SendAreaBytes(&memo);
    QCOMPARE(memo.text(), large.first(100) + large.last(100));
    memo.setSelection(50, 50);
    QApplication::clipboard()->setText(QStringLiteral("typed"));
    memo.paste();
    memo.clear();
    QVERIFY(joined(whole) == large);
    QVERIFY(joined(rest) == large.first(100) + large.last(100));
}

void SendSnapshotTest::textSendIsTheSnapshot()
{
    QRandomGenerator random(11);
    const QByteArray text = plainBytes(random, qsizetype(5) << 20);
    GbkMemo memo;
    memo.setText(text);
    memo.setSelection(3, 3);
    QApplication::clipboard()->setText(QStringLiteral("in between"));
    memo.paste();
    const QByteArray atClick = memo.text();
    WriteQueue queue = SendAreaData(&memo, false);
    memo.clear();
    memo.setText("other");
    QVERIFY(sent(std::move(queue)) == atClick);
}

void SendSnapshotTest::hexAcrossPiecesAndBlocks_data()
{
    QTest::addColumn<qsizetype>("count");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("typedAtStart");
    QTest::addColumn<qsizetype>("trailingBlanks");
    QTest::addColumn<QByteArray>("bytesFirst");

    const qsizetype block = qsizetype(2) << 20;
    QTest::newRow("one pair") << qsizetype(1) << QByteArray() << QByteArray() << qsizetype(0)
                              << QByteArray();
    // The first digit typed at the start is a piece of its own, the second starts the text.
    QTest::newRow("a pair split between two pieces")
        << qsizetype(3) << QByteArray("2") << QByteArray("4") << qsizetype(0) << QByteArray("\x42");
    // The area's first block ends between the two digits of the first pair.
    QTest::newRow("a pair split between blocks") << qsizetype(3) << QByteArray(block - 1, ' ')
                                                 << QByteArray() << qsizetype(0) << QByteArray();
    // Pairs at odd places, over several blocks and several pieces of converted bytes.
    QTest::newRow("megabytes, pairs at odd places")
        << qsizetype(2400000) << QByteArray(" ") << QByteArray() << qsizetype(0) << QByteArray();
    QTest::newRow("megabytes, a pair split at the start")
        << qsizetype(2400000) << QByteArray("A") << QByteArray("b") << qsizetype(0)
        << QByteArray("\xBA");
    QTest::newRow("megabytes of separators after the first piece")
        << qsizetype(1) << QByteArray() << QByteArray() << 3 * block << QByteArray();
}

void SendSnapshotTest::hexAcrossPiecesAndBlocks()
{
    QFETCH(qsizetype, count);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, typedAtStart);
    QFETCH(qsizetype, trailingBlanks);
    QFETCH(QByteArray, bytesFirst);
    const HexCase c = hexCase(count, first);
    GbkMemo memo;
    memo.setText(c.text + QByteArray(trailingBlanks, ' '));
    if (!typedAtStart.isEmpty()) {
        memo.setSelection(0, 0);
        QApplication::clipboard()->setText(QString::fromLatin1(typedAtStart));
        memo.paste();
    }
    const QByteArray expected = bytesFirst + c.bytes;
    WriteQueue queue = SendAreaData(&memo, true);
    memo.clear();
    const QByteArray got = sent(std::move(queue));
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
}

void SendSnapshotTest::datagramStopsAtItsLimit_data()
{
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<QByteArray>("datagram");

    const auto row
        = [](const char *name, bool hex, const char *text, qsizetype limit, const char *datagram) {
              QTest::newRow(name) << hex << QByteArray(text) << limit << QByteArray(datagram);
          };
    row("text within the limit", false, "abc", 5, "abc");
    row("text cut at the limit", false, "abcdef", 4, "abcd");
    row("empty text", false, "", 4, "");
    row("hex within the limit", true, "41 42", 5, "AB");
    row("hex cut at the limit", true, "41 42\r\n43 44", 3, "ABC");
    row("hex with an odd digit before the limit", true, "41424", 3, "AB");
    row("hex of separators only", true, "  \r\n ", 3, "");
}

void SendSnapshotTest::datagramStopsAtItsLimit()
{
    QFETCH(bool, hex);
    QFETCH(QByteArray, text);
    QFETCH(qsizetype, limit);
    QFETCH(QByteArray, datagram);
    GbkMemo memo;
    memo.setText(text);
    QCOMPARE(SendAreaDatagram(&memo, hex, limit), datagram);
}

void SendSnapshotTest::droppedHexSendStopsConverting()
{
    // Sixteen MiB of hex text given up at once: nothing waits for it, and a send after it
    // still converts.
    GbkMemo memo;
    memo.setText(QByteArray(16 << 20, '7'));
    {
        WriteQueue dropped = SendAreaData(&memo, true);
    }
    memo.setText("41 42 43");
    QCOMPARE(sent(SendAreaData(&memo, true)), QByteArray("ABC"));
}

QTEST_MAIN(SendSnapshotTest)
#include "tst_sendsnapshot.moc"
