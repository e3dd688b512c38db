// The row start table of the receive views against a plain vector: appends, edits that add,
// take away and move rows anywhere, across page ends, and truncation. Small pages make a few
// hundred rows span many of them; the full page size is checked with enough rows for two.
// Rows and edits of gigabytes go past what one page can span.
#include "present/rowstarts.h"

#include <QRandomGenerator>
#include <QTest>
#include <vector>

namespace {

void compareWithModel(const RowStarts &rows, const std::vector<qint64> &model)
{
    QCOMPARE(rows.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
        if (rows[i] != model[i])
            QCOMPARE(rows[i], model[i]);
    }
    if (!model.empty())
        QCOMPARE(rows.back(), model.back());
}

constexpr qint64 kGiB = qint64(1) << 30;

// Increasing starts from after, n of them. With far, one in eight is up to 6 GiB past the one
// before: rows that long, or the gap an edit leaves before the rows after it are moved.
std::vector<qint64> increasing(QRandomGenerator &gen, qint64 after, size_t n, bool far = false)
{
    std::vector<qint64> out;
    for (size_t i = 0; i < n; ++i) {
        after += 1 + gen.bounded(5);
        if (far && gen.bounded(8) == 0)
            after += gen.bounded(6 * kGiB);
        out.push_back(after);
    }
    return out;
}

} // namespace

class RowStartsTest : public QObject
{
    Q_OBJECT

private slots:
    void matchesModel_data();
    void matchesModel();
    void upperBoundMatchesModel_data();
    void upperBoundMatchesModel();
    void farMoveTakesReservedPage();
    void sparesLastOneEdit();
};

void RowStartsTest::matchesModel_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("seed");
    QTest::addColumn<int>("maxRun"); // most rows an edit lays out afresh
    QTest::addColumn<bool>("far"); // rows and edits of gigabytes, past what a page spans

    QTest::newRow("one a page") << 1 << 1 << 3 << false;
    QTest::newRow("pages of 2") << 2 << 2 << 5 << false;
    QTest::newRow("pages of 8") << 8 << 3 << 20 << false;
    QTest::newRow("pages of 8, long runs") << 8 << 4 << 60 << false;
    QTest::newRow("pages of 200") << 200 << 5 << 300 << false;
    QTest::newRow("pages of 1000, short runs") << 1000 << 6 << 3 << false;
    QTest::newRow("full pages") << int(RowStarts::kPageSize) << 7 << 600 << false;
    QTest::newRow("pages of 8, gigabytes") << 8 << 8 << 20 << true;
    QTest::newRow("pages of 200, gigabytes") << 200 << 9 << 300 << true;
    QTest::newRow("pages of 1000, gigabytes, short runs") << 1000 << 10 << 3 << true;
}

// Each step is one that the layout does: rows pushed at the end, a run of rows replaced by
// fresh ones with those after them moved by the size of the edit, or rows forgotten at the end.
// A replace finds its pages reserved, as the layout's does: it must take no more.
void RowStartsTest::matchesModel()
{
    QFETCH(int, capacity);
    QFETCH(int, seed);
    QFETCH(int, maxRun);
    QFETCH(bool, far);
    QRandomGenerator gen {quint32(seed)};
    RowStarts rows {size_t(capacity)};
    std::vector<qint64> model;
    // Enough rows for a few pages, or two of the full size.
    const size_t target = std::max<size_t>(300, 2 * size_t(capacity) + 100);
    for (const qint64 v : increasing(gen, -1, target, far)) {
        rows.push_back(v);
        model.push_back(v);
    }
    compareWithModel(rows, model);
    for (int step = 0; step < 400; ++step) {
        const int what = gen.bounded(10);
        if (what < 7 && model.size() > 1) {
            const size_t from = 1 + gen.bounded(quint32(model.size() - 1));
            const size_t to
                = from + gen.bounded(quint32(std::min<size_t>(maxRun, model.size() - from) + 1));
            const qint64 before = model[from - 1];
            const size_t n = gen.bounded(quint32(maxRun + 1));
            std::vector<qint64> fresh = increasing(gen, before, n, far);
            const qint64 last = fresh.empty() ? before : fresh.back();
            // What follows moves so that it still comes after the fresh rows.
            const qint64 move = far && gen.bounded(4) == 0 ? gen.bounded(-6 * kGiB, 6 * kGiB)
                                                          : gen.bounded(-3, 4);
            const qint64 delta
                = to < model.size() ? std::max<qint64>(last + 1 - model[to], move) : move;
            rows.reserve(to, fresh.data(), fresh.size(), delta);
            const size_t allocated = rows.pagesAllocated();
            rows.replace(from, to, fresh.data(), fresh.size(), delta);
            QCOMPARE(rows.pagesAllocated(), allocated);
            std::vector<qint64> next(model.begin(), model.begin() + qsizetype(from));
            next.insert(next.end(), fresh.begin(), fresh.end());
            for (size_t i = to; i < model.size(); ++i)
                next.push_back(model[i] + delta);
            model.swap(next);
        } else if (what < 9) {
            for (const qint64 v : increasing(gen, model.empty() ? -1 : model.back(),
                     gen.bounded(quint32(maxRun + 1)), far)) {
                rows.push_back(v);
                model.push_back(v);
            }
        } else {
            const size_t keep = gen.bounded(quint32(model.size() + 1));
            rows.truncate(keep);
            model.resize(keep);
        }
        if (step % 20 == 19 || capacity < 1000)
            compareWithModel(rows, model);
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QStringLiteral("after step %1").arg(step)));
    }
    compareWithModel(rows, model);
}

void RowStartsTest::upperBoundMatchesModel_data()
{
    QTest::addColumn<int>("capacity");
    QTest::newRow("pages of 3") << 3;
    QTest::newRow("pages of 64") << 64;
}

// After edits that leave pages of all fills, the first row above every position, searched
// from any row, is the one a plain search finds.
void RowStartsTest::upperBoundMatchesModel()
{
    QFETCH(int, capacity);
    QRandomGenerator gen(42);
    RowStarts rows {size_t(capacity)};
    std::vector<qint64> model = increasing(gen, -1, 500);
    for (const qint64 v : model)
        rows.push_back(v);
    for (int step = 0; step < 50; ++step) {
        const size_t from = 1 + gen.bounded(quint32(model.size() - 1));
        const size_t to = std::min(model.size(), from + gen.bounded(6));
        std::vector<qint64> fresh = increasing(gen, model[from - 1], gen.bounded(6));
        const qint64 last = fresh.empty() ? model[from - 1] : fresh.back();
        const qint64 delta = to < model.size() ? last + 1 - model[to] : 0;
        rows.replace(from, to, fresh.data(), fresh.size(), delta);
        std::vector<qint64> next(model.begin(), model.begin() + qsizetype(from));
        next.insert(next.end(), fresh.begin(), fresh.end());
        for (size_t i = to; i < model.size(); ++i)
            next.push_back(model[i] + delta);
        model.swap(next);
    }
    for (qint64 pos = -1; pos <= model.back() + 1; ++pos) {
        for (const size_t from : {size_t(0), size_t(1), model.size() / 2, model.size()}) {
            const auto expected
                = size_t(std::upper_bound(model.begin() + qsizetype(from), model.end(), pos)
                    - model.begin());
            if (rows.upperBound(pos, from) != expected)
                QCOMPARE(rows.upperBound(pos, from), expected);
        }
    }
}

// Rows after the middle of a page moved 5 GiB on, with no rows added: neither half of the page
// can take the move, so the moved half gets a page of its own, the one reserve() took.
void RowStartsTest::farMoveTakesReservedPage()
{
    RowStarts rows {8};
    std::vector<qint64> model;
    for (qint64 v = 0; v < 8; ++v) {
        rows.push_back(v * 10);
        model.push_back(v * 10);
    }
    const qint64 delta = 5 * kGiB;
    rows.reserve(4, nullptr, 0, delta);
    const size_t allocated = rows.pagesAllocated();
    rows.replace(4, 4, nullptr, 0, delta);
    QCOMPARE(rows.pagesAllocated(), allocated);
    for (size_t i = 4; i < model.size(); ++i)
        model[i] += delta;
    compareWithModel(rows, model);
    QCOMPARE(rows.upperBound(delta), size_t(4));
}

// Pages taken ahead for an edit that then did not happen (its counts ran out of memory) are
// given back by the next edit, which keeps only what it needs, and by a clear.
void RowStartsTest::sparesLastOneEdit()
{
    RowStarts rows {8};
    for (qint64 v = 0; v < 8; ++v)
        rows.push_back(v * 10);
    std::vector<qint64> many(400);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = 35 + qint64(i) / 100;
    rows.reserve(4, many.data(), many.size(), 0);
    QVERIFY(rows.sparePages() >= many.size() / 8);

    const qint64 one = 36;
    rows.reserve(4, &one, 1, 1);
    const size_t spares = rows.sparePages();
    QVERIFY(spares <= 2);
    rows.replace(4, 4, &one, 1, 1);
    QCOMPARE(rows.size(), size_t(9));
    QCOMPARE(rows[4], one);
    QCOMPARE(rows[5], qint64(41));

    rows.reserve(4, many.data(), many.size(), 0);
    rows.truncate(0);
    QCOMPARE(rows.sparePages(), size_t(0));
}

QTEST_APPLESS_MAIN(RowStartsTest)
#include "tst_rowstarts.moc"
