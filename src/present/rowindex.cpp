#include "present/rowindex.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

template <typename OnRow>
qint64 RowIndex::run(const TextStore &store, const TextMetrics &m, State &s, qint64 pos,
    qint64 stop, OnRow &&onRow) const
{
    const int width = m_width;
    auto newRow = [&](qint64 at, int x) {
        s.rowStart = at;
        s.x = x;
        s.brk = -1;
        return onRow(at);
    };
    while (pos < stop) {
        const TextUnit u = unitAt(store, pos, m);
        if (u.kind == TextUnit::Break) {
            pos += u.len;
            s.breakAfterPrev = false;
            if (!newRow(pos, 0))
                return pos;
            continue;
        }
        if (u.kind == TextUnit::Pending) {
            pos += u.len;
            continue;
        }
        if ((s.breakAfterPrev || u.kind == TextUnit::Wide) && pos > s.rowStart) {
            s.brk = pos;
            s.brkX = s.x;
        }
        if (u.kind == TextUnit::Space) {
            // Blanks hang past the edge, but a row of nothing but blanks must end somewhere.
            if (s.x > 2 * width && pos > s.rowStart && !newRow(pos, 0))
                return pos;
            s.x += u.advance;
            s.breakAfterPrev = true;
            pos += u.len;
            continue;
        }
        if (s.x + u.advance > width && pos > s.rowStart) {
            const bool atBreak = s.brk > s.rowStart;
            if (!newRow(atBreak ? s.brk : pos, atBreak ? s.x - s.brkX : 0))
                return pos;
            if (s.x + u.advance > width && pos > s.rowStart && !newRow(pos, 0))
                return pos;
        }
        s.x += u.advance;
        s.breakAfterPrev = u.kind == TextUnit::Wide;
        s.wides += u.kind == TextUnit::Wide;
        pos += u.len;
    }
    return pos;
}

namespace {

// Of eight bytes, a bit for each of the first count - 1 that is a blank, the first lowest:
// where a row may break after a blank inside the first count bytes.
quint32 blanksBefore(const uchar *b, int count)
{
    quint32 bits = 0;
    if constexpr (std::endian::native == std::endian::little) {
        quint64 v;
        std::memcpy(&v, b, 8);
        // A byte of t is zero where a blank was; the high bit of each byte of zero marks it.
        constexpr quint64 kLow7 = 0x7F7F7F7F7F7F7F7FULL;
        const quint64 t = v ^ 0x2020202020202020ULL;
        const quint64 zero = ~(((t & kLow7) + kLow7) | t | kLow7) & 0x8080808080808080ULL;
        // One bit a byte, byte i at bit i.
        bits = quint32((zero >> 7) * 0x0102040810204080ULL >> 56);
    } else {
        for (int i = 0; i < 8; ++i)
            bits |= quint32(b[i] == ' ') << i;
    }
    return bits & ((1u << (count - 1)) - 1);
}

} // namespace

qint64 RowIndex::layoutPlain(const uchar *bytes, const TextMetrics &m, State &s, qint64 pos,
    qint64 end, qint64 stop)
{
    // run() unit by unit, with the units read straight from the bytes and the state in locals;
    // and eight bytes at once where that changes nothing.
    const int width = m_width;
    const int *oneByte = m.oneByte;
    qint64 rowStart = s.rowStart;
    qint64 brk = s.brk;
    int x = s.x;
    int brkX = s.brkX;
    bool breakAfterPrev = s.breakAfterPrev;
    qint64 wides = s.wides;
    auto newRow = [&](qint64 at, int atX) {
        rowStart = at;
        x = atX;
        brk = -1;
        m_rows.push_back(at);
    };
    // A glyph at pos of the given advance: the rows it starts when it does not fit.
    auto place = [&](int advance) {
        if (x + advance > width && pos > rowStart) {
            const bool atBreak = brk > rowStart;
            newRow(atBreak ? brk : pos, atBreak ? x - brkX : 0);
            if (x + advance > width && pos > rowStart)
                newRow(pos, 0);
        }
        x += advance;
    };
    auto breakBefore = [&] {
        if (breakAfterPrev && pos > rowStart) {
            brk = pos;
            brkX = x;
        }
    };
    // Eight bytes at a time: those of them that are glyphs and blanks and fit the row with
    // what is on it start no row. They only move x, and the break to after the last blank
    // among them. The first that does not fit, or is another byte, goes unit by unit; where
    // that is the first of the eight, so do the next eight.
    qint64 unitsUntil = pos;
    while (pos < stop) {
        if (pos >= unitsUntil && end - pos >= 8) {
            const uchar *b = bytes + pos;
            const int room = width - x;
            int sums[8];
            int sum = 0;
            int fit = 0;
            for (int i = 0; i < 8; ++i) {
                sum += oneByte[b[i]];
                sums[i] = sum;
                fit += sum <= room;
            }
            if (fit > 0) {
                if (const quint32 blanks = blanksBefore(b, fit)) {
                    const int last = 31 - std::countl_zero(blanks);
                    brk = pos + last + 1;
                    brkX = x + sums[last];
                } else {
                    breakBefore();
                }
                breakAfterPrev = b[fit - 1] == ' ';
                x += sums[fit - 1];
                pos += fit;
                if (fit == 8)
                    continue;
            } else {
                unitsUntil = pos + 8;
            }
        }
        const uchar c = bytes[pos];
        if (c == ' ') {
            breakBefore();
            // Blanks hang past the edge, but a row of nothing but blanks must end somewhere.
            if (x > 2 * width && pos > rowStart)
                newRow(pos, 0);
            x += m.space;
            breakAfterPrev = true;
            ++pos;
            continue;
        }
        if (oneByte[c] != TextMetrics::kNotGlyph) {
            breakBefore();
            breakAfterPrev = false;
            place(oneByte[c]);
            ++pos;
            continue;
        }
        if (c == '\n') {
            ++pos;
            breakAfterPrev = false;
            newRow(pos, 0);
            continue;
        }
        // CR and a lead byte: what they are depends on the next byte.
        if (pos + 1 >= end)
            break;
        const uchar next = bytes[pos + 1];
        if (c == '\r') {
            if (next == '\n') {
                pos += 2;
                breakAfterPrev = false;
                newRow(pos, 0);
                continue;
            }
        } else if (const int index = gbkPairIndex(c, next); index >= 0) {
            if (const int advance = m.pairAdvance(index)) {
                // A row may break before and after a double-byte character.
                if (pos > rowStart) {
                    brk = pos;
                    brkX = x;
                }
                place(advance);
                breakAfterPrev = true;
                pos += 2;
                ++wides;
                // The double-byte characters after it that fit the row: each only a break
                // before it and its advance.
                while (end - pos >= 2 && bytes[pos] >= 0x81 && bytes[pos] <= 0xFE) {
                    const int i = gbkPairIndex(bytes[pos], bytes[pos + 1]);
                    const int a = i >= 0 ? m.pairAdvance(i) : 0;
                    if (a == 0 || x + a > width)
                        break;
                    brk = pos;
                    brkX = x;
                    x += a;
                    pos += 2;
                    ++wides;
                }
                // What follows may well be a run of one-byte characters.
                unitsUntil = pos;
                continue;
            }
        }
        // A CR without LF, or a lead byte without its trail byte: a glyph of one byte.
        breakBefore();
        breakAfterPrev = false;
        place(m.single[c]);
        ++pos;
    }
    s.rowStart = rowStart;
    s.brk = brk;
    s.x = x;
    s.brkX = brkX;
    s.breakAfterPrev = breakAfterPrev;
    s.wides = wides;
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
    // The sums of advances in layoutPlain stay far inside an int only for a width below this.
    const bool plain = m_width < TextMetrics::kNotGlyph;
    while (pos < size) {
        qint64 end = 0;
        const char *held = store.plainRun(pos, &end);
        if (held && plain) {
            const auto *bytes = reinterpret_cast<const uchar *>(held) - pos;
            if (!counted) {
                pos = layoutPlain(bytes, m, s, pos, end, end);
            } else {
                // In steps, each ending between two units: a character boundary.
                while (pos < end) {
                    const qint64 stop = std::min(end, pos + kCountedStep);
                    pos = layoutPlain(bytes, m, s, pos, end, stop);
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
    // From here on every group is two digits and a blank, with a break opportunity before it.
    const int width = m_width;
    const int space = m.space;
    const int *pair = m.hexPair;
    const auto *data = reinterpret_cast<const uchar *>(bytes.data());
    const qsizetype n = bytes.size();
    int x = s.x;
    qint64 group = pos;
    for (qsizetype i = 1; i < n; ++i, group += 3) {
        const int w = pair[data[i]];
        if (x + w > width) {
            if (w > width) {
                // A view narrower than one group: let the general way split the digits.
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
        x += w + space;
    }
}

void RowIndex::edited(const TextStore &store, const TextMetrics &m, qint64 pos, qint64 removed,
    qint64 inserted, qint64 stopRow)
{
    Plan p = planEdit(store, m, pos, removed, inserted, stopRow);
    apply(p);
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
    m_rows.reserve(p.fresh.size());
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
