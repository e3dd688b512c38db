// The position index against a plain array of positions moved one by one.

#include "failingnew.h"
#include "present/positionindex.h"

#include <QRandomGenerator>
#include <QTest>
#include <vector>

// A position with a count beside it, as the character counts keep them.
struct Pair
{
    qint64 pos = 0;
    qint64 count = 0;
    Pair operator+(const Pair &o) const { return {pos + o.pos, count + o.count}; }
    Pair operator-(const Pair &o) const { return {pos - o.pos, count - o.count}; }
    bool operator==(const Pair &) const = default;
};

class tst_PositionIndex : public QObject
{
    Q_OBJECT

private slots:
    void matchesPlainArray_data();
    void matchesPlainArray();
    void movesPairs();
    void insertsAfterReserveNeverAllocate();
};

void tst_PositionIndex::matchesPlainArray_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("smallPages");
    // Small arrays move mostly by the step; large ones also take the step back over a few
    // positions before it, and apply it all when an edit is far before it. Pages of four
    // positions put page ends inside every insert, erase and step.
    for (bool smallPages : {false, true})
        for (quint32 seed : {1u, 2u, 3u})
            for (int size : {0, 5, 300})
                QTest::addRow("seed %u, %d positions%s", seed, size,
                    smallPages ? ", pages of 4" : "")
                    << seed << size << smallPages;
}

// Random edits of the index and of a plain array side by side, compared after each.
template <int PageBits>
void editAlongside(quint32 seed, int size)
{
    QRandomGenerator gen(seed);
    PositionIndex<qint64, PageBits> index;
    std::vector<qint64> plain;
    for (int i = 0; i < size; ++i) {
        index.push_back(10 * i);
        plain.push_back(10 * i);
    }
    for (int round = 0; round < 3000; ++round) {
        const size_t n = plain.size();
        const size_t at = gen.bounded(quint32(n + 1));
        switch (gen.bounded(6)) {
        case 0:
        case 1: { // an edit: everything from `at` on moves
            const qint64 delta = qint64(gen.bounded(21)) - 10;
            index.move(at, delta);
            for (size_t i = at; i < n; ++i)
                plain[i] += delta;
            break;
        }
        case 2: { // new pieces, in order with their neighbours (the values need not be)
            const int count = 1 + int(gen.bounded(3));
            std::vector<qint64> values(size_t(count), at < n ? plain[at] : 1000);
            index.insert(at, values.begin(), values.end());
            plain.insert(plain.begin() + qsizetype(at), values.begin(), values.end());
            break;
        }
        case 3: {
            const size_t to = std::min(n, at + gen.bounded(4));
            index.erase(at, to);
            plain.erase(plain.begin() + qsizetype(at), plain.begin() + qsizetype(to));
            break;
        }
        case 4:
            if (at < n) {
                const qint64 v = qint64(gen.bounded(5000));
                index.set(at, v);
                plain[at] = v;
            }
            break;
        case 5:
            if (gen.bounded(50) == 0) {
                index.truncate(at);
                plain.resize(at);
            } else {
                const qint64 v = plain.empty() ? 0 : plain.back() + qint64(gen.bounded(9));
                index.push_back(v);
                plain.push_back(v);
            }
            break;
        }
        QCOMPARE(index.size(), plain.size());
        for (size_t i = 0; i < plain.size(); ++i)
            QCOMPARE(index[i], plain[i]);
    }
}

void tst_PositionIndex::matchesPlainArray()
{
    QFETCH(quint32, seed);
    QFETCH(int, size);
    QFETCH(bool, smallPages);
    if (smallPages)
        editAlongside<2>(seed, size);
    else
        editAlongside<12>(seed, size);
}

void tst_PositionIndex::movesPairs()
{
    PositionIndex<Pair> index;
    for (qint64 i = 0; i < 10; ++i)
        index.push_back({100 * i, 10 * i});
    index.move(4, {7, 1});
    index.move(2, {-3, 0});
    QCOMPARE(index[1], (Pair {100, 10}));
    QCOMPARE(index[3], (Pair {297, 30}));
    QCOMPARE(index[4], (Pair {404, 41}));
    QCOMPARE(index.back(), (Pair {904, 91}));
    const size_t above = index.upperBound(
        qint64(404), [](qint64 pos, const Pair &p) { return pos < p.pos; });
    QCOMPARE(above, size_t(5));
}

void tst_PositionIndex::insertsAfterReserveNeverAllocate()
{
    // Room reserved inside the first page, across its growth to a whole page, and over several
    // pages: the inserts after it must not fail when no memory is left.
    for (size_t held : {size_t(0), size_t(10), size_t(4090), size_t(9000)}) {
        for (size_t more : {size_t(1), size_t(7), size_t(5000)}) {
            PositionIndex<qint64> index;
            for (size_t i = 0; i < held; ++i)
                index.push_back(qint64(i));
            index.move(held / 2, 3);
            index.reserve(more);
            const std::vector<qint64> values(more - more / 2, qint64(held / 2));
            bool failed = false;
            {
                const TestHooks::AllocationScope scope;
                TestHooks::failAllocationAfter(0);
                try {
                    index.insert(held / 2, values.begin(), values.end());
                    for (size_t i = 0; i < more / 2; ++i)
                        index.push_back(qint64(10 * held + i));
                } catch (const std::bad_alloc &) {
                    failed = true;
                }
                TestHooks::failAllocationAfter(-1);
            }
            QVERIFY2(!failed, qPrintable(QStringLiteral("%1 held, %2 more").arg(held).arg(more)));
            QCOMPARE(index.size(), held + more);
            if (held > 1)
                QCOMPARE(index[held / 2 - 1], qint64(held / 2 - 1));
            if (held > 0)
                QCOMPARE(index[held / 2 + more - more / 2], qint64(held / 2 + 3));
        }
    }
}

QTEST_APPLESS_MAIN(tst_PositionIndex)
#include "tst_positionindex.moc"
