// The receive view's text store against a plain byte array: what was appended as text or as
// hex, edited and cleared must read back byte for byte, across block and run boundaries.
#include "present/hexcodec.h"
#include "present/textstore.h"

#include <QRandomGenerator>
#include <QTest>

class tst_GbkMemo : public QObject
{
    Q_OBJECT

private slots:
    void matchesModel_data();
    void matchesModel();
    void clearGivesEverythingBack();
    void editsKeepTheCompactSize();
    void failedAppendKeepsTheText_data();
    void failedAppendKeepsTheText();
};

void tst_GbkMemo::matchesModel_data()
{
    QTest::addColumn<int>("seed");
    QTest::addColumn<int>("pieceSize"); // largest piece; large ones cross 2 MiB blocks
    QTest::addColumn<bool>("edits");
    QTest::newRow("small pieces") << 1 << 40 << false;
    QTest::newRow("small pieces with edits") << 2 << 40 << true;
    QTest::newRow("large pieces") << 3 << 700000 << false;
    QTest::newRow("large pieces with edits") << 4 << 700000 << true;
    QTest::newRow("tiny pieces with edits") << 5 << 6 << true;
}

void tst_GbkMemo::matchesModel()
{
    QFETCH(int, seed);
    QFETCH(int, pieceSize);
    QFETCH(bool, edits);
    QRandomGenerator gen {quint32(seed)};
    auto randomBytes = [&](int n) {
        QByteArray b(n, Qt::Uninitialized);
        for (char &c : b)
            c = char(gen.bounded(256));
        return b;
    };
    TextStore store;
    QByteArray model;
    for (int step = 0; step < 40; ++step) {
        const int n = int(gen.bounded(pieceSize)) + 1;
        const QByteArray piece = randomBytes(n);
        switch (edits ? gen.bounded(4) : gen.bounded(2)) {
        case 0:
            store.append(piece);
            model += piece;
            break;
        case 1:
            store.appendHex(piece);
            ByteToHexText(model, piece);
            break;
        case 2: {
            const qint64 at = gen.bounded(model.size() + 1);
            const QByteArray small = piece.left(50);
            store.replace(at, 0, small);
            model.insert(at, small);
            break;
        }
        case 3: {
            const qint64 at = gen.bounded(model.size() + 1);
            const qint64 count = std::min<qint64>(gen.bounded(300), model.size() - at);
            store.replace(at, count, {});
            store.tidy();
            model.remove(at, count);
            break;
        }
        }
        QCOMPARE(store.size(), model.size());
        for (int k = 0; k < 20 && model.size() > 0; ++k) {
            const qint64 at = gen.bounded(model.size());
            QCOMPARE(store.at(at), uchar(model.at(at)));
            const qint64 count = std::min<qint64>(gen.bounded(5000), model.size() - at);
            QCOMPARE(store.bytes(at, count), model.mid(at, count));
        }
    }
    QCOMPARE(store.bytes(0, store.size()), model);
    QVERIFY(store.equals(model));
    model[model.size() / 2] = char(model[model.size() / 2] ^ 1);
    QVERIFY(!store.equals(model));
}

void tst_GbkMemo::clearGivesEverythingBack()
{
    TextStore store;
    store.appendHex(QByteArray(5 << 20, '\x5A'));
    store.append("tail");
    QCOMPARE(store.size(), 3 * (5 << 20) + 4);
    QCOMPARE(store.bytes(store.size() - 7, 7), QByteArray("5A tail"));
    store.clear();
    QCOMPARE(store.size(), 0);
    store.append("again");
    QCOMPARE(store.bytes(0, 5), QByteArray("again"));
}

void tst_GbkMemo::editsKeepTheCompactSize()
{
    // Keys typed into the middle of a received hex text cost what they add, not a copy of it.
    TextStore store;
    const QByteArray received(8 << 20, '\x5A');
    store.appendHex(received);
    QCOMPARE(store.heldBytes(), qint64(received.size()));
    QByteArray model;
    ByteToHexText(model, received);
    qint64 at = store.size() / 2 + 1; // between the digits of a group
    for (int i = 0; i < 100; ++i, ++at) {
        store.replace(at, 0, "a");
        model.insert(at, 'a');
    }
    QCOMPARE(store.heldBytes(), qint64(received.size()) + 100);
    QVERIFY(store.equals(model));
    // Deleting nearly all of it gives the memory back.
    store.replace(10, store.size() - 20, {});
    store.tidy();
    model.remove(10, model.size() - 20);
    QVERIFY(store.equals(model));
    QVERIFY(store.heldBytes() < 100);
    store.appendHex("\x01");
    model += "01 ";
    QVERIFY(store.equals(model));
}

void tst_GbkMemo::failedAppendKeepsTheText_data()
{
    QTest::addColumn<bool>("hex");
    QTest::addColumn<bool>("typed"); // typed text in the middle: its bytes are the last ones held
    QTest::newRow("text") << false << false;
    QTest::newRow("hex") << true << false;
    QTest::newRow("text after typing") << false << true;
    QTest::newRow("hex after typing") << true << true;
}

void tst_GbkMemo::failedAppendKeepsTheText()
{
    // An append is whole or nothing: when a new block cannot be had, and when the layout after
    // it fails and the view takes it back, the text reads as before and appends go on after.
    QFETCH(bool, hex);
    QFETCH(bool, typed);
    TextStore store;
    QByteArray model;
    // The bytes held end 2000 short of a block, so the piece needs a new one.
    const QByteArray received(BlockBytes::kBlockSize - 2000, '\x41');
    store.appendHex(received);
    ByteToHexText(model, received);
    if (typed) {
        store.replace(1000, 0, "typed");
        model.insert(1000, "typed");
    }
    const QByteArray piece(4000, '\x42');
    auto appendPiece = [&](QByteArray *to) {
        if (hex) {
            store.appendHex(piece);
            if (to)
                ByteToHexText(*to, piece);
        } else {
            store.append(piece);
            if (to)
                *to += piece;
        }
    };

    BlockBytes::setAllocationFailing(true);
    QVERIFY_THROWS_EXCEPTION(std::bad_alloc, appendPiece(nullptr));
    BlockBytes::setAllocationFailing(false);
    QCOMPARE(store.size(), model.size());
    QVERIFY(store.equals(model));

    const TextStore::Mark before = store.mark();
    appendPiece(nullptr);
    store.rollback(before);
    QCOMPARE(store.size(), model.size());
    QVERIFY(store.equals(model));

    appendPiece(&model);
    store.append("end");
    model += "end";
    QVERIFY(store.equals(model));
}

QTEST_MAIN(tst_GbkMemo)
#include "tst_gbkmemo.moc"
