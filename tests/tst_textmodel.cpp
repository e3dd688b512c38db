// Every edit of a text area either finishes or, when memory runs out at any of its
// allocations, leaves the text, its rows and its character counts exactly as they were.

#include "failingnew.h"
#include "gbkstarts.h"

#include "base/eventguard.h"
#include "base/testhooks.h"
#include "present/gbk.h"
#include "present/gbkmemo.h"
#include "present/hexcodec.h"
#include "present/textmodel.h"

#include <QApplication>
#include <QClipboard>
#include <QRandomGenerator>
#include <QTest>
#include <functional>
#include <vector>

namespace {

constexpr int kWidth = 250;
// Pages of row starts small enough that a large edit crosses several.
constexpr size_t kPage = 4096;
// Enough tries for the largest edit below; an edit that still fails after these is a fault.
constexpr long kMostAllocations = 2000;

// Everything the memo reads of a model, taken apart so that two can be compared.
struct Snapshot
{
    QByteArray text;
    std::vector<qint64> rows;
    bool pending = false;
    int pendingRow = -1;
    qint64 characters = 0;
    qint64 countedEnd = 0;
    std::vector<qint64> charsAtRows;

    bool operator==(const Snapshot &) const = default;
};

std::vector<qint64> rowStarts(const TextModel &model)
{
    std::vector<qint64> starts;
    for (int r = 0; r < model.rows().count(); ++r)
        starts.push_back(model.rows().start(r));
    return starts;
}

// The rows of the text laid out from nothing: what the layout of appends must come to.
std::vector<qint64> rowsFromScratch(const TextMetrics &m, int width, const QByteArray &text)
{
    TextModel scratch(kPage);
    scratch.relayout(m, width);
    scratch.replace(m, 0, 0, text);
    scratch.relayout(m, width);
    return rowStarts(scratch);
}

Snapshot snapshot(const TextModel &model)
{
    Snapshot s;
    s.text = model.store().bytes(0, model.size());
    const RowIndex &rows = model.rows();
    s.rows = rowStarts(model);
    s.pending = rows.pending();
    s.pendingRow = rows.pendingRow();
    s.characters = model.chars().count(model.store());
    s.countedEnd = model.chars().countedEnd();
    // Rows start on character boundaries.
    for (int r = 0; r < rows.count(); r += 7) {
        if (rows.start(r) <= s.countedEnd)
            s.charsAtRows.push_back(model.chars().charsBefore(model.store(), rows.start(r)));
    }
    return s;
}

// The text as built from nothing, laid out to its end: what an edit must come to.
Snapshot reference(const TextMetrics &m, const QByteArray &text)
{
    TextModel model(kPage);
    model.relayout(m, kWidth);
    model.replace(m, 0, 0, text);
    return snapshot(model);
}

// Runs of text, blanks and line breaks, double-byte characters, and now and then a byte that
// is neither: a lone lead byte, a trail byte that makes no character, 80h, FFh, a lone CR.
QByteArray receivedBytes(QRandomGenerator &gen, qint64 n)
{
    static const uchar odd[] = {0x7F, 0x80, 0x81, 0xFE, 0xFF, '\r', '\n', 0x01};
    const QByteArray wide = ToGbk(QStringLiteral("中文字符数据"));
    QByteArray out;
    out.reserve(n + 16);
    while (out.size() < n) {
        switch (gen.bounded(4)) {
        case 0:
            for (int k = 1 + gen.bounded(30); k > 0; --k)
                out += char(gen.bounded(6) == 0 ? ' ' : 'a' + gen.bounded(26));
            break;
        case 1:
            out += wide.mid(2 * gen.bounded(6), 2 * (1 + gen.bounded(3)));
            break;
        case 2:
            out += gen.bounded(3) == 0 ? "\r\n" : " ";
            break;
        default:
            out += char(odd[gen.bounded(int(std::size(odd)))]);
        }
    }
    out.truncate(n);
    return out;
}

QByteArray sampleText(qint64 size)
{
    const QByteArray line = "line of words " + ToGbk(QStringLiteral("中文字符")) + " and more\r\n";
    QByteArray text;
    text.reserve(size + line.size());
    while (text.size() < size)
        text += line;
    text.truncate(size);
    return text;
}

// Counts the failures the memo reports.
int g_reported = 0;
void countFailure(const std::exception *)
{
    ++g_reported;
}

} // namespace

class tst_TextModel : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestHooks::failAllocationAfter(-1); }
    void cleanup() { TestHooks::failAllocationAfter(-1); }

    void editFailsAtEveryAllocation_data();
    void editFailsAtEveryAllocation();
    void memoActionFailsAtEveryAllocation_data();
    void memoActionFailsAtEveryAllocation();
    void appendedCountsMatchCountByCharacter_data();
    void appendedCountsMatchCountByCharacter();
    void hexGroupsEndingAtTheEdge_data();
    void hexGroupsEndingAtTheEdge();
};

using Edit = std::function<void(TextModel &, const TextMetrics &)>;
Q_DECLARE_METATYPE(Edit)

void tst_TextModel::editFailsAtEveryAllocation_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QByteArray>("expected");

    // The store's first block is full but for a byte: the next bytes need a block of their
    // own.
    const qint64 full = BlockBytes::kBlockSize - 1;
    const QByteArray text = sampleText(full);
    const QByteArray typed = "XYZ";
    auto replaced = [&](qint64 pos, qint64 removed, const QByteArray &bytes) {
        return QByteArray(text).replace(pos, removed, bytes);
    };
    auto edit = [](qint64 pos, qint64 removed, QByteArray bytes) {
        return Edit([=](TextModel &model, const TextMetrics &m) {
            model.replace(m, pos, removed, bytes, TextModel::Form::Text, 40);
        });
    };
    const QByteArray paste = sampleText(qint64(1) << 20);

    QTest::newRow("insert into a full block") << full << edit(10, 0, typed)
                                              << replaced(10, 0, typed);
    QTest::newRow("insert splitting a character")
        << full << edit(15, 0, typed) << replaced(15, 0, typed);
    QTest::newRow("delete") << full << edit(100, 5000, {}) << replaced(100, 5000, {});
    QTest::newRow("replace across rows")
        << full << edit(50, 300, "new\r\nrows " + ToGbk(QStringLiteral("中")))
        << replaced(50, 300, "new\r\nrows " + ToGbk(QStringLiteral("中")));
    QTest::newRow("paste of MiB") << full << edit(1000, 0, paste) << replaced(1000, 0, paste);
    QTest::newRow("append") << full << edit(full, 0, "more text\r\n") << text + "more text\r\n";
    QTest::newRow("append of MiB") << full << edit(full, 0, paste) << text + paste;
    QTest::newRow("append hex")
        << full
        << Edit([](TextModel &model, const TextMetrics &m) {
               model.replace(m, model.size(), 0, QByteArray("\x41\xFF\x00", 3),
                   TextModel::Form::Hex);
           })
        << text + "41 FF 00 ";
    QTest::newRow("clear") << full << edit(0, full, {}) << QByteArray();
    QTest::newRow("replace all") << full << edit(0, full, "short\r\ntext") << QByteArray("short\r\ntext");
    // Taking most of a text away gives its bytes back by copying the rest, which may find no
    // memory: the edit stands all the same.
    const qint64 large = qint64(6) << 20;
    QTest::newRow("delete that gives memory back")
        << large << edit(1000, large - 3000, {})
        << sampleText(large).remove(1000, large - 3000);
}

void tst_TextModel::editFailsAtEveryAllocation()
{
    QFETCH(qint64, size);
    QFETCH(Edit, edit);
    QFETCH(QByteArray, expected);
    const TextMetrics m(QApplication::font());
    const QByteArray text = sampleText(size);
    auto fresh = [&] {
        auto model = std::make_unique<TextModel>(kPage);
        model->relayout(m, kWidth);
        model->replace(m, 0, 0, text);
        return model;
    };
    const Snapshot before = snapshot(*fresh());
    const Snapshot after = reference(m, expected);

    int failures = 0;
    for (long n = 0; n < kMostAllocations; ++n) {
        std::unique_ptr<TextModel> model = fresh();
        TestHooks::failAllocationAfter(n);
        bool failed = false;
        try {
            edit(*model, m);
        } catch (const std::bad_alloc &) {
            failed = true;
        }
        const bool reached = !TestHooks::allocationArmed();
        TestHooks::failAllocationAfter(-1);
        if (failed) {
            ++failures;
            QVERIFY2(snapshot(*model) == before, qPrintable(QStringLiteral(
                "allocation %1 failed and the text, rows or counts changed").arg(n)));
            // The next edit works.
            edit(*model, m);
        }
        while (model->layoutMore(m)) { }
        QVERIFY2(snapshot(*model) == after,
            qPrintable(QStringLiteral("after allocation %1 failed: not the edited text").arg(n)));
        if (!reached)
            break; // the edit needed fewer allocations: every one of them has failed once
        QVERIFY2(n + 1 < kMostAllocations, "the edit never finished its allocations");
    }
    QVERIFY(failures > 0);
}

using MemoAction = std::function<void(GbkMemo &)>;
Q_DECLARE_METATYPE(MemoAction)

void tst_TextModel::memoActionFailsAtEveryAllocation_data()
{
    QTest::addColumn<MemoAction>("setup");
    QTest::addColumn<MemoAction>("action");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray text = sampleText(20000);
    auto typeAt = [](qsizetype pos, const QString &keys) {
        return MemoAction([=](GbkMemo &memo) {
            memo.setSelection(pos, pos);
            QTest::keyClicks(&memo, keys);
        });
    };

    QTest::newRow("key") << typeAt(30, QStringLiteral("ab")) << typeAt(32, QStringLiteral("c"))
                         << QByteArray(text).insert(30, "abc");
    QTest::newRow("undo") << typeAt(30, QStringLiteral("ab"))
                          << MemoAction([](GbkMemo &memo) { memo.undo(); }) << text;
    QTest::newRow("redo") << MemoAction([](GbkMemo &memo) {
        memo.setSelection(5, 3000);
        memo.deleteSelection();
        memo.undo();
    }) << MemoAction([](GbkMemo &memo) { memo.redo(); })
                          << QByteArray(text).remove(5, 2995);
    QTest::newRow("paste") << MemoAction([](GbkMemo &memo) {
        QGuiApplication::clipboard()->setText(QStringLiteral("pasted\ntext"));
        memo.setSelection(36, 44);
    }) << MemoAction([](GbkMemo &memo) { memo.paste(); })
                           << QByteArray(text).replace(36, 8, "pasted\r\ntext");
    QTest::newRow("delete selection")
        << MemoAction([](GbkMemo &memo) { memo.setSelection(5, 3000); })
        << MemoAction([](GbkMemo &memo) { QTest::keyClick(&memo, Qt::Key_Delete); })
        << QByteArray(text).remove(5, 2995);
    QTest::newRow("backspace") << typeAt(30, QString())
                               << MemoAction([](GbkMemo &memo) {
                                      QTest::keyClick(&memo, Qt::Key_Backspace);
                                  })
                               << QByteArray(text).remove(29, 1);
}

void tst_TextModel::memoActionFailsAtEveryAllocation()
{
    QFETCH(MemoAction, setup);
    QFETCH(MemoAction, action);
    QFETCH(QByteArray, expected);
    const QByteArray text = sampleText(20000);
    SetFailureReporter(countFailure);

    int failures = 0;
    for (long n = 0; n < kMostAllocations; ++n) {
        GbkMemo memo;
        memo.resize(300, 200);
        memo.setText(text);
        setup(memo);
        const QByteArray before = memo.text();
        const qsizetype charsBefore = memo.characterCount();
        const int linesBefore = memo.lineCount();
        const bool undoBefore = memo.isUndoAvailable();
        const bool redoBefore = memo.isRedoAvailable();

        g_reported = 0;
        TestHooks::failAllocationAfter(n);
        try {
            action(memo);
        } catch (const std::bad_alloc &) {
            // Failed in the test's own event delivery, before the memo had the event.
            ++g_reported;
        }
        const bool reached = !TestHooks::allocationArmed();
        TestHooks::failAllocationAfter(-1);
        if (g_reported > 0) {
            ++failures;
            QCOMPARE(g_reported, 1);
            QVERIFY2(memo.text() == before,
                qPrintable(QStringLiteral("allocation %1 failed and the text changed").arg(n)));
            QCOMPARE(memo.characterCount(), charsBefore);
            QCOMPARE(memo.lineCount(), linesBefore);
            QCOMPARE(memo.isUndoAvailable(), undoBefore);
            QCOMPARE(memo.isRedoAvailable(), redoBefore);
            action(memo);
        }
        QVERIFY2(memo.text() == expected,
            qPrintable(QStringLiteral("after allocation %1 failed: not the edited text: %2")
                    .arg(n)
                    .arg(QString::fromLatin1(memo.text().mid(20, 60).toPercentEncoding()))));
        if (!reached)
            break;
    }
    QVERIFY(failures > 0);
    SetFailureReporter(nullptr);
}

void tst_TextModel::appendedCountsMatchCountByCharacter_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("piece");
    QTest::addColumn<bool>("withHex");
    QTest::newRow("small pieces") << kWidth << 9 << false;
    QTest::newRow("pieces of several steps") << kWidth << 40000 << false;
    QTest::newRow("pieces of several steps, hex between them") << kWidth << 40000 << true;
    QTest::newRow("a few characters a row") << 40 << 300 << false;
    QTest::newRow("narrower than a character") << 1 << 3000 << false;
    QTest::newRow("wider than any row") << (1 << 22) << 40000 << true;
    QTest::newRow("hex, a few groups a row") << 40 << 3000 << true;
    QTest::newRow("hex, narrower than a group") << 1 << 3000 << true;
}

// Appended text is laid out and counted in one pass: the counts are those of a count
// character by character, and of the counts made the usual way, at any position.
void tst_TextModel::appendedCountsMatchCountByCharacter()
{
    QFETCH(int, width);
    QFETCH(int, piece);
    QFETCH(bool, withHex);
    const TextMetrics m(QApplication::font());
    QRandomGenerator gen(quint32(width + piece + withHex));
    TextModel model(kPage);
    model.relayout(m, width);
    QByteArray whole;
    std::vector<qint64> starts;
    int appends = 0;
    while (whole.size() < 6 * CharCounts::kChunk) {
        const bool hex = withHex && gen.bounded(4) == 0;
        const QByteArray bytes = receivedBytes(gen, 1 + gen.bounded(piece));
        if (hex) {
            model.replace(m, model.size(), 0, bytes, TextModel::Form::Hex);
            ByteToHexText(whole, bytes);
        } else {
            model.replace(m, model.size(), 0, bytes);
            whole += bytes;
        }
        extendStarts(starts, whole);
        const CharCounts &counts = model.chars();
        const TextStore &store = model.store();
        QCOMPARE(counts.count(store), qint64(starts.size()));
        CharCounts usual;
        usual.appended(store);
        QCOMPARE(counts.countedEnd(), usual.countedEnd());
        if (++appends % 16 != 0 && piece < 100)
            continue;
        for (int k = 0; k < 6; ++k) {
            const qint64 c = gen.bounded(quint32(starts.size()));
            QCOMPARE(counts.charsBefore(store, starts[size_t(c)]), c);
            QCOMPARE(counts.position(store, c), starts[size_t(c)]);
        }
    }
    // The rows are those of the text laid out from nothing.
    QCOMPARE(rowStarts(model), rowsFromScratch(m, width, whole));
}

void tst_TextModel::hexGroupsEndingAtTheEdge_data()
{
    QTest::addColumn<int>("perRow");
    QTest::addColumn<int>("less");
    for (int perRow : {1, 2, 7}) {
        for (int less : {0, 1})
            QTest::addRow("%d a row, %d px less", perRow, less) << perRow << less;
    }
}

// Groups of the same byte in a view exactly as wide as perRow of them: the last group of a row
// ends at the edge and stays in the row. A pixel less and it starts the next row; with one a
// row, the group no longer fits at all and its digits are split.
void tst_TextModel::hexGroupsEndingAtTheEdge()
{
    QFETCH(int, perRow);
    QFETCH(int, less);
    const TextMetrics m(QApplication::font());
    const uchar b = 0xAB;
    const int width = perRow * (m.hexPair[b] + m.space) - m.space - less;
    TextModel model(kPage);
    model.relayout(m, width);
    QByteArray whole;
    for (int piece : {1, 5, 64, 1000, 3}) {
        const QByteArray bytes(piece, char(b));
        model.replace(m, model.size(), 0, bytes, TextModel::Form::Hex);
        ByteToHexText(whole, bytes);
    }
    const RowIndex &rows = model.rows();
    if (perRow - less > 0) {
        QCOMPARE(rows.start(1), 3 * (perRow - less));
        QCOMPARE(rows.start(2), 6 * (perRow - less));
    }
    QCOMPARE(rowStarts(model), rowsFromScratch(m, width, whole));
}

QTEST_MAIN(tst_TextModel)
#include "tst_textmodel.moc"
