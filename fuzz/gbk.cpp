// Received bytes cut into chunks and appended to a receive view, in text and in hex display,
// as the links append them: the view must hold and show exactly what appending each run of one
// display mode at once gives, so a character split across chunks shows as one, and hex shows
// exactly the hex of every byte.
//
// The rows are also checked where the layout of appended text takes its shortcuts: at a width
// that the text's first few characters fill exactly, or a pixel more or less, appends as they
// came against the layout from scratch.
//
// Input: a width byte, a count of chunk lengths (low 4 bits: count - 1; top bit: laid out
// without byte shuffles, as on a processor without them; bit 6: eight bytes at a time, as on a
// processor without SSE2), those lengths (low 4 bits: length - 1; top bit: hex display), then
// the received bytes; lengths are used in turn until the bytes run out.
#include "fuzzsupport.h"

#include "present/charcounts.h"
#include "present/gbkmemo.h"
#include "present/receiveview.h"
#include "present/rowindex.h"

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QPixmap>
#include <vector>

namespace {

struct Chunk
{
    QByteArray bytes;
    bool hex;
};

// A view and its box, as the window has them. Made once: a new view for each input costs more
// than the input; clearing it leaves nothing of the last one that the checks can see.
struct View
{
    GbkMemo memo;
    QCheckBox box;
    ReceiveView view {&memo, &box};

    void reset(QSize size)
    {
        memo.clear();
        memo.resize(size);
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    startGuiApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const quint8 widthByte = in.byte();
    const QSize viewSize(30 + widthByte % 160, 60);
    const quint8 countByte = in.byte();
    RowIndex::allowShuffles(!(countByte & 0x80));
    RowIndex::allowSixteens(!(countByte & 0x40));
    std::vector<quint8> lengths(countByte % 16 + 1);
    for (quint8 &l : lengths)
        l = in.byte();
    const QByteArray received = in.rest();

    std::vector<Chunk> chunks;
    for (qsizetype pos = 0, i = 0; pos < received.size(); ++i) {
        const quint8 l = lengths[size_t(i) % lengths.size()];
        const qsizetype n = std::min<qsizetype>((l & 15) + 1, received.size() - pos);
        chunks.push_back({received.mid(pos, n), (l & 0x80) != 0});
        pos += n;
    }

    // The links' way: one append per chunk, the box read at each.
    static View &chunked = *new View;
    chunked.reset(viewSize);
    QByteArray expected;
    for (const Chunk &c : chunks) {
        chunked.box.setChecked(c.hex);
        AppendReceived(chunked.view, c.bytes);
        SelectAndScrollToEnd(chunked.view);
        expected += c.hex ? hexText(c.bytes) : withoutZeros(c.bytes);
    }
    FUZZ_CHECK(chunked.memo.textEquals(expected),
        "text " + shown(chunked.memo.text()) + "\nwant " + shown(expected));

    // Each run of one mode at once.
    static View &whole = *new View;
    whole.reset(viewSize);
    for (size_t i = 0; i < chunks.size();) {
        QByteArray run;
        const bool hex = chunks[i].hex;
        for (; i < chunks.size() && chunks[i].hex == hex; ++i)
            run += chunks[i].bytes;
        whole.box.setChecked(hex);
        AppendReceived(whole.view, run);
    }
    SelectAndScrollToEnd(whole.view);
    FUZZ_CHECK(whole.memo.textEquals(expected), "text at once " + shown(whole.memo.text()));

    // Both show the same lines, from scratch too, and draw the same.
    FUZZ_CHECK(chunked.memo.lineCount() == whole.memo.lineCount(),
        QStringLiteral("%1 lines, at once %2")
            .arg(chunked.memo.lineCount())
            .arg(whole.memo.lineCount()));
    for (qsizetype pos = 0; pos <= expected.size(); ++pos) {
        FUZZ_CHECK(chunked.memo.lineOfPosition(pos) == whole.memo.lineOfPosition(pos)
                && chunked.memo.positionToPoint(pos) == whole.memo.positionToPoint(pos),
            QStringLiteral("position %1 of ").arg(pos) + shown(expected));
    }
    const QString difference = layoutDifference(chunked.memo, expected);
    FUZZ_CHECK(difference.isEmpty(), difference + "\ntext " + shown(expected));
    FUZZ_CHECK(chunked.memo.firstVisibleLine() == whole.memo.firstVisibleLine(),
        QStringLiteral("first line %1, at once %2")
            .arg(chunked.memo.firstVisibleLine())
            .arg(whole.memo.firstVisibleLine()));
    // The text area only: the scroll bar follows at the next frame.
    FUZZ_CHECK(chunked.memo.viewport()->grab().toImage() == whole.memo.viewport()->grab().toImage(),
        "drawn differently: " + shown(expected));

    // The rows alone, at a width that the first 1 to 24 characters fill, give or take a pixel.
    static const TextMetrics &m = *new TextMetrics(chunked.memo.font());
    int width = (widthByte / 24) % 3 - 1;
    {
        TextStore first;
        first.append(expected.left(64));
        qint64 pos = 0;
        for (int k = 0; k < widthByte % 24 + 1 && pos < first.size(); ++k) {
            const TextUnit u = unitAt(first, pos, m);
            width += u.advance;
            pos += u.len;
        }
    }
    TextStore store;
    // Pages of a few rows, so that appends cross their ends.
    RowIndex rows {4};
    rows.setWidth(width);
    // The characters counted as the text model counts them: from what the layout met.
    CharCounts counts;
    std::vector<RowIndex::Counted> met;
    for (const Chunk &c : chunks) {
        const qint64 oldSize = store.size();
        if (c.hex) {
            store.appendHex(c.bytes);
            rows.appendedHex(store, m, oldSize, c.bytes);
            counts.appended(store);
        } else {
            store.append(withoutZeros(c.bytes));
            met.clear();
            const qint64 from = rows.appended(store, m, &met);
            counts.appended(store, from, met);
        }
    }
    CharCounts counted;
    counted.appended(store);
    FUZZ_CHECK(counts.count(store) == counted.count(store)
            && counts.countedEnd() == counted.countedEnd(),
        QStringLiteral("%1 characters to %2, counted alone %3 to %4: ")
                .arg(counts.count(store))
                .arg(counts.countedEnd())
                .arg(counted.count(store))
                .arg(counted.countedEnd())
            + shown(expected));
    RowIndex scratch;
    scratch.setWidth(width);
    scratch.reset(store, m);
    FUZZ_CHECK(rows.count() == scratch.count(),
        QStringLiteral("%1 rows, from scratch %2 at width %3: ")
                .arg(rows.count())
                .arg(scratch.count())
                .arg(width)
            + shown(expected));
    for (int r = 0; r < scratch.count(); ++r)
        FUZZ_CHECK(rows.start(r) == scratch.start(r),
            QStringLiteral("row %1 starts at %2, from scratch %3 at width %4: ")
                    .arg(r)
                    .arg(rows.start(r))
                    .arg(scratch.start(r))
                    .arg(width)
                + shown(expected));
    for (int r = 0; r < scratch.count(); ++r) {
        const qint64 start = scratch.start(r);
        if (start <= counted.countedEnd())
            FUZZ_CHECK(counts.charsBefore(store, start) == counted.charsBefore(store, start),
                QStringLiteral("characters before row %1 at %2: %3, counted alone %4: ")
                        .arg(r)
                        .arg(start)
                        .arg(counts.charsBefore(store, start))
                        .arg(counted.charsBefore(store, start))
                    + shown(expected));
    }
    return 0;
}
