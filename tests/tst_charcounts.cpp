// Character counts of received text against a count character by character, for bytes of
// every kind appended in pieces of any size.

#include "gbkstarts.h"
#include "present/charcounts.h"
#include "present/gbk.h"

#include <QRandomGenerator>
#include <QTest>
#include <vector>

namespace {

// Bytes weighted to the edges: runs of text below 80h, lead bytes, trail bytes below and above
// 80h, 7Fh (a trail byte that makes no character), 80h and FFh.
QByteArray mixedBytes(QRandomGenerator &gen, qint64 n, int kind)
{
    static const uchar edges[] = {0x40, 0x7E, 0x7F, 0x80, 0x81, 0xA1, 0xB0, 0xFE, 0xFF, ' ', 'a'};
    QByteArray out(n, Qt::Uninitialized);
    for (qint64 i = 0; i < n;) {
        // Long runs of one kind, so that the sixteen-byte steps are taken and left anywhere.
        const qint64 run = std::min<qint64>(n - i, 1 + gen.bounded(kind == 0 ? 40 : 6));
        const bool low = gen.bounded(2) == 0;
        for (qint64 k = 0; k < run; ++k, ++i) {
            if (kind == 1)
                out[i] = char(edges[gen.bounded(int(std::size(edges)))]);
            else if (low)
                out[i] = char(0x20 + gen.bounded(0x5F));
            else
                out[i] = char(0x81 + gen.bounded(0x7E));
        }
    }
    return out;
}

} // namespace

class tst_CharCounts : public QObject
{
    Q_OBJECT

private slots:
    void matchesCountByCharacter_data();
    void matchesCountByCharacter();
};

void tst_CharCounts::matchesCountByCharacter_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("piece");
    QTest::newRow("runs of text and double-byte characters, small pieces") << 0 << 7;
    QTest::newRow("runs of text and double-byte characters, large pieces") << 0 << 40000;
    QTest::newRow("edge bytes, pieces of one to three") << 1 << 3;
    QTest::newRow("edge bytes, large pieces") << 1 << 20000;
}

void tst_CharCounts::matchesCountByCharacter()
{
    QFETCH(int, kind);
    QFETCH(int, piece);
    QRandomGenerator gen(quint32(17 + kind * 31 + piece));
    TextStore store;
    CharCounts counts;
    QByteArray whole;
    std::vector<qint64> starts;
    int appends = 0;
    // Past several chunks of the counts, so that lookups start from chunks other than the first.
    while (whole.size() < 5 * CharCounts::kChunk) {
        const QByteArray bytes = mixedBytes(gen, 1 + gen.bounded(piece), kind);
        store.append(bytes);
        counts.appended(store);
        whole += bytes;
        extendStarts(starts, whole);
        QCOMPARE(counts.count(store), qint64(starts.size()));
        // A lookup scans up to a chunk: after a few of the small pieces at a time.
        if (++appends % 8 != 0 && piece < 100)
            continue;
        for (int k = 0; k < 4; ++k) {
            const qint64 c = gen.bounded(quint32(starts.size()));
            QCOMPARE(counts.charsBefore(store, starts[size_t(c)]), c);
            QCOMPARE(counts.position(store, c), starts[size_t(c)]);
        }
    }
}

QTEST_APPLESS_MAIN(tst_CharCounts)
#include "tst_charcounts.moc"
