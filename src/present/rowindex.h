#pragma once

#include "present/rowscan.h"
#include "present/rowstarts.h"
#include "present/textmetrics.h"
#include "present/textstore.h"

#include <algorithm>
#include <limits>
#include <vector>

// Where each wrapped line (row) starts. Lines wrap at the last blank or double-byte character
// that fits, or anywhere in a word wider than the view; blanks at the end of a row hang past
// the edge. Rows depend only on the text from their start, so an append only lays out again
// from the start of the last row, and an edit from two rows before it until the old rows line
// up again. Text that never lines up again (hex of one repeated byte, where an edit puts every
// later row one group out of step) would be laid out to its end on each key: an edit lays out
// only up to a given row and leaves the rest pending, to be finished in slices. While pending,
// rows up to pendingRow() are exact and the old rows after it, moved by the size change, stand
// in for the rest.
class RowIndex
{
public:
    explicit RowIndex(size_t pageCapacity = RowStarts::kPageSize)
        : m_rows(pageCapacity)
    {
        m_rows.push_back(0);
    }
    void setWidth(int width) { m_width = std::max(1, width); }
    int width() const { return m_width; }

    void reset(const TextStore &store, const TextMetrics &m);
    // Character boundaries met while laying out an append, each with the double-byte
    // characters laid out from the start of the last row before the append up to it: the
    // layout reads every character anyway, so the counts need not read them again.
    struct Counted
    {
        qint64 pos;
        qint64 wides;
    };
    // Boundaries at least this often in text held as it reads.
    static constexpr qint64 kCountedStep = 4096;
    // Lays out appended text from the start of the last row, which it returns; when counted
    // is given, adds boundaries to it, in order.
    qint64 appended(
        const TextStore &store, const TextMetrics &m, std::vector<Counted> *counted = nullptr);
    // The hex text of bytes was appended at oldSize; lays out a byte at a time.
    void appendedHex(
        const TextStore &store, const TextMetrics &m, qint64 oldSize, QByteArrayView bytes);
    // The rows an edit makes, laid out aside: planning may fail to allocate and changes
    // nothing; applying the plan allocates nothing. Past the edit, planning stops once a row
    // beyond stopRow is laid out and leaves the rest pending.
    struct Plan
    {
        int from = 0;
        std::vector<qint64> fresh;
        size_t resume = 0;
        bool stopped = false;
        qint64 delta = 0;
        qint64 mustPass = 0;
    };
    Plan planEdit(const TextStore &store, const TextMetrics &m, qint64 pos, qint64 removed,
        qint64 inserted, qint64 stopRow = kAll);
    void apply(Plan &plan) noexcept;
    // Goes on with a pending layout for about the given number of rows; false once none is left.
    bool layoutMore(const TextStore &store, const TextMetrics &m, qint64 rows = kAll);
    bool pending() const { return m_pendingRow >= 0; }
    // The last row whose start is exact while a layout is pending.
    int pendingRow() const { return m_pendingRow; }
    static constexpr qint64 kAll = std::numeric_limits<qint64>::max() / 2;

    int count() const { return int(m_rows.size()); }
    // Forgets the rows from count on, after an append that could not be laid out.
    void truncate(int count) { m_rows.truncate(size_t(count)); }
    qint64 start(int row) const { return m_rows[size_t(row)]; }
    qint64 end(int row, const TextStore &store) const
    {
        return row + 1 < count() ? m_rows[size_t(row) + 1] : store.size();
    }
    int rowOf(qint64 pos) const { return int(m_rows.upperBound(pos)) - 1; }

    // Whether printable text may be laid out with byte shuffles where the processor has them;
    // tests turn them off to lay out as on a processor without.
    static void allowShuffles(bool allowed);
    // Whether held text may be read sixteen bytes at a time where the program is built for
    // SSE2; tests and the benchmark turn it off to lay out as processors without do, eight
    // bytes at a time.
    static void allowSixteens(bool allowed);

private:
    using State = RowState;

    template <typename OnRow>
    qint64 run(const TextStore &store, const TextMetrics &m, State &s, qint64 pos, qint64 stop,
        OnRow &&onRow) const;
    // The same rows as run() from pos to the end of the text, pushed as they come: text held
    // as it reads goes through RowScan::layoutPlain() a run of bytes at a time, the rest
    // through run().
    void layoutToEnd(const TextStore &store, const TextMetrics &m, State &s, qint64 pos,
        std::vector<Counted> *counted);

    Plan plan(const TextStore &store, const TextMetrics &m, int from, qint64 pos,
        qint64 removed, qint64 inserted, qint64 mustPass, qint64 stopRow);

    RowStarts m_rows;
    int m_width = 1;
    int m_pendingRow = -1;
    // A new row lines up with an old one only past this position while a layout is pending.
    qint64 m_pendingPass = 0;
};
