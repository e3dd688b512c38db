#include "present/rowindex.h"

#include <algorithm>
#include <vector>

template <typename OnRow>
qint64 RowIndex::run(const TextStore &store, const TextMetrics &m, State &s, qint64 pos,
    qint64 stop, OnRow &&onRow) const
{
    while (pos < stop) {
        const TextUnit u = unitAt(store, pos, m);
        if (u.kind == TextUnit::Break) {
            pos += u.len;
            s.breakAfterPrev = false;
            if (!startRow(s, pos, 0, onRow))
                return pos;
            continue;
        }
        if (u.kind == TextUnit::Pending) {
            pos += u.len;
            continue;
        }
        if (!placeUnit(s, pos, u.len, u.advance, u.kind, m_width, onRow))
            return pos;
        s.wides += u.kind == TextUnit::Wide;
    }
    return pos;
}

void RowIndex::layoutToEnd(const TextStore &store, const TextMetrics &m, State &s, qint64 pos,
    std::vector<Counted> *counted)
{
    auto push = [this](qint64 at) {
        m_rows.push_back(at);
        return true;
    };
    const qint64 size = store.size();
    // The sums of advances in RowScan::layoutPlain() stay far inside an int only for a width
    // below this.
    const bool plain = m_width < TextMetrics::kNotGlyph;
    while (pos < size) {
        qint64 end = 0;
        const char *held = store.plainRun(pos, &end);
        if (held && plain) {
            const auto *bytes = reinterpret_cast<const uchar *>(held) - pos;
            if (!counted) {
                pos = RowScan::layoutPlain(m_rows, m_width, bytes, m, s, pos, end, end);
            } else {
                // In steps, each ending between two units: a character boundary.
                while (pos < end) {
                    const qint64 stop = std::min(end, pos + kCountedStep);
                    pos = RowScan::layoutPlain(m_rows, m_width, bytes, m, s, pos, end, stop);
                    counted->push_back({pos, s.wides});
                    if (pos < stop)
                        break;
                }
            }
            // A unit the held bytes end inside of, or one that waits for the next byte.
            if (pos < end)
                pos = run(store, m, s, pos, pos + 1, push);
        } else {
            pos = run(store, m, s, pos, end, push);
        }
    }
}

void RowIndex::reset(const TextStore &store, const TextMetrics &m)
{
    m_pendingRow = -1;
    m_rows.truncate(0);
    m_rows.push_back(0);
    State s;
    run(store, m, s, 0, store.size(), [this](qint64 at) {
        m_rows.push_back(at);
        return true;
    });
}

qint64 RowIndex::appended(
    const TextStore &store, const TextMetrics &m, std::vector<Counted> *counted)
{
    // Rows left pending still line up with the old ones or run to the new end: either way
    // the last row is exact afterwards.
    while (layoutMore(store, m)) { }
    State s;
    s.rowStart = m_rows.back();
    const qint64 from = s.rowStart;
    layoutToEnd(store, m, s, s.rowStart, counted);
    return from;
}

void RowIndex::appendedHex(
    const TextStore &store, const TextMetrics &m, qint64 oldSize, QByteArrayView bytes)
{
    while (layoutMore(store, m)) { }
    auto push = [this](qint64 at) {
        m_rows.push_back(at);
        return true;
    };
    State s;
    s.rowStart = m_rows.back();
    // The last row and the first group go the general way: what came before may be anything.
    qint64 pos = run(store, m, s, s.rowStart, std::min(oldSize + 3, store.size()), push);
    if (pos != oldSize + 3) {
        run(store, m, s, pos, store.size(), push);
        return;
    }
    // From here on every group is two digits and a blank, with a break opportunity before it:
    // wrap()'s rule comes down to a row that starts at the group that does not fit, written out
    // here, as wrap() calls in these loops measured a fifth slower. One group at a time: a row
    // ends every dozen groups or so, and sixteen groups summed at once, with the rows that end
    // among them found from the sums, measured slower at every width tried.
    const int width = m_width;
    const auto *data = reinterpret_cast<const uchar *>(bytes.data());
    const qsizetype n = bytes.size();
    int x = s.x;
    if (m.hexPairMax <= width) {
        // Every group fits an empty row, so one that does not fit follows another and starts a
        // row. It fits where x + pair <= width, that is where x + pair + space <= width + space:
        // with its blank counted in, one sum and one compare a group.
        const int *advance = m.hexAdvance;
        const int limit = width + m.space;
        for (qsizetype i = 1; i < n; ++i) {
            const int a = advance[data[i]];
            x += a;
            if (x > limit) [[unlikely]] {
                m_rows.push_back(pos + 3 * (i - 1));
                x = a;
            }
        }
        return;
    }
    // A view narrower than some group: the general way splits the digits of those.
    const int *pair = m.hexPair;
    qint64 group = pos;
    for (qsizetype i = 1; i < n; ++i, group += 3) {
        const int w = pair[data[i]];
        if (x + w > width) {
            if (w > width) {
                State rest;
                rest.rowStart = x > 0 ? group : m_rows.back();
                if (x > 0)
                    m_rows.push_back(group);
                run(store, m, rest, rest.rowStart, store.size(), push);
                return;
            }
            if (x > 0) {
                m_rows.push_back(group);
                x = 0;
            }
        }
        x += w + m.space;
    }
}

RowIndex::Plan RowIndex::planEdit(const TextStore &store, const TextMetrics &m, qint64 pos,
    qint64 removed, qint64 inserted, qint64 stopRow)
{
    int from = std::max(0, rowOf(pos) - 2);
    qint64 mustPass = pos + inserted;
    if (pending()) {
        // Rows past the pending one are not known to be right: start no later than it, and
        // line up no earlier than where the pending layout would have.
        from = std::min(from, m_pendingRow);
        const qint64 pass = m_pendingPass + (pos < m_pendingPass ? inserted - removed : 0);
        mustPass = std::max(mustPass, pass);
    }
    return plan(store, m, from, pos, removed, inserted, mustPass, stopRow);
}

bool RowIndex::layoutMore(const TextStore &store, const TextMetrics &m, qint64 rows)
{
    if (!pending())
        return false;
    const int from = m_pendingRow;
    const qint64 start = m_rows[size_t(from)];
    Plan p = plan(store, m, from, start, 0, 0, std::max(m_pendingPass, start), from + rows);
    apply(p);
    return pending();
}

RowIndex::Plan RowIndex::plan(const TextStore &store, const TextMetrics &m, int from, qint64 pos,
    qint64 removed, qint64 inserted, qint64 mustPass, qint64 stopRow)
{
    Plan p;
    p.from = from;
    p.delta = inserted - removed;
    p.mustPass = mustPass;
    p.resume = m_rows.size();
    const qint64 delta = p.delta;
    const qint64 editEnd = pos + inserted;
    State s;
    s.rowStart = m_rows[size_t(from)];
    run(store, m, s, s.rowStart, store.size(), [&](qint64 at) {
        if (at > mustPass) {
            const size_t i = m_rows.upperBound(at - delta - 1, size_t(from) + 1);
            if (i < m_rows.size() && m_rows[i] == at - delta) {
                p.resume = i;
                return false;
            }
        }
        p.fresh.push_back(at);
        if (at > editEnd && qint64(from) + qint64(p.fresh.size()) >= stopRow) {
            // The old rows this one passed are gone; the rest stand in until laid out.
            p.resume = m_rows.upperBound(at - delta, size_t(from) + 1);
            p.stopped = true;
            return false;
        }
        return true;
    });
    m_rows.reserve(p.resume, p.fresh.data(), p.fresh.size(), p.delta);
    return p;
}

void RowIndex::apply(Plan &p) noexcept
{
    // The rows before the edit, the new ones, then the old ones moved: a change of offset for
    // each page after the edit, whatever the number of rows after it.
    m_rows.replace(size_t(p.from) + 1, p.resume, p.fresh.data(), p.fresh.size(), p.delta);
    // Rows after the last one laid out are only the old ones moved: a later layout that lines
    // up earlier still leaves them to check.
    m_pendingRow = p.stopped ? p.from + int(p.fresh.size()) : -1;
    m_pendingPass = p.stopped ? std::max(p.mustPass, p.fresh.back()) : 0;
}
