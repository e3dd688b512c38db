#pragma once

#include "present/rowstarts.h"
#include "present/textmetrics.h"

// The layout of rows in two halves, as a scanner and a rule. The scanners read the text, one
// unit, eight bytes or sixteen at a time, and sum up what they read as a RunFit: how much of it
// fits the row, where a row may break in that, and whether a unit that does not fit comes after
// it. wrap() alone decides from that where rows end.

// The row being laid out.
struct RowState
{
    qint64 rowStart = 0;
    // The last place on the row where it may break, and the advance before it; -1 for none.
    qint64 brk = -1;
    int x = 0;
    int brkX = 0;
    // The last unit laid out was a blank or a double-byte character: a row may break after it.
    bool breakAfterPrev = false;
    // Double-byte characters laid out.
    qint64 wides = 0;
};

// A run of units measured from a position: those that fit the row with what is on it, and the
// unit after them when that one does not fit.
struct RunFit
{
    // The bytes of the units that fit, and their advances summed.
    int bytes = 0;
    int advance = 0;
    // The last place among them where a row may break, past their first byte, as an offset
    // from it, and the advance of the units before it; 0 for none.
    int lastBreak = 0;
    int breakAdvance = 0;
    // A row may break before the first of them for its own sake (a double-byte character), and
    // after the last.
    bool breakFirst = false;
    bool breakAfter = false;
    // They are one blank.
    bool blank = false;
    // The advance of the unit after them, which does not fit the row; -1 when none follows or
    // it fits (a line break, another kind of byte, the end of what was read).
    int over = -1;
    // A row may break before that unit for its own sake.
    bool overBreaks = false;
};

// Starts a row at a position, with an advance on it already.
template <typename OnRow>
[[gnu::always_inline]] inline bool startRow(RowState &r, qint64 at, int x, OnRow &onRow)
{
    r.rowStart = at;
    r.x = x;
    r.brk = -1;
    return onRow(at);
}

// The wrap rule: lays out the run f measured at pos, and moves pos past its units that fit.
// Those go on the row, and the row's last break moves to the last place among them where a row
// may break. Blanks hang past the edge, but a row of nothing but blanks ends somewhere. When a
// unit follows that does not fit, the row ends at its last break or, with none, before that
// unit; where the unit does not fit the new row either, a row starts at it, which the unit
// fills alone even when it is wider. A unit at the start of a row always goes on it. onRow(at)
// is told each row that starts; when it returns false, the layout stops there and so does this.
template <typename OnRow>
[[gnu::always_inline]] inline bool wrap(
    RowState &r, qint64 &pos, const RunFit &f, int width, OnRow &&onRow)
{
    if (f.bytes > 0) {
        if (f.lastBreak > 0) {
            r.brk = pos + f.lastBreak;
            r.brkX = r.x + f.breakAdvance;
        } else if ((r.breakAfterPrev || f.breakFirst) && pos > r.rowStart) {
            r.brk = pos;
            r.brkX = r.x;
        }
        if (f.blank && r.x > 2 * width && pos > r.rowStart && !startRow(r, pos, 0, onRow))
            return false;
        r.breakAfterPrev = f.breakAfter;
        r.x += f.advance;
        pos += f.bytes;
    }
    if (f.over < 0 || pos == r.rowStart)
        return true;
    if (r.breakAfterPrev || f.overBreaks) {
        r.brk = pos;
        r.brkX = r.x;
    }
    const bool atBreak = r.brk > r.rowStart;
    if (!startRow(r, atBreak ? r.brk : pos, atBreak ? r.x - r.brkX : 0, onRow))
        return false;
    if (r.x + f.over > width && pos > r.rowStart && !startRow(r, pos, 0, onRow))
        return false;
    return true;
}

// One unit at pos of len bytes and the given advance, measured on its own.
template <typename OnRow>
[[gnu::always_inline]] inline bool placeUnit(RowState &r, qint64 &pos, int len, int advance,
    TextUnit::Kind kind, int width, OnRow &&onRow)
{
    const bool wide = kind == TextUnit::Wide;
    const bool blank = kind == TextUnit::Space;
    if (!blank && r.x + advance > width && pos > r.rowStart) {
        RunFit over;
        over.over = advance;
        over.overBreaks = wide;
        if (!wrap(r, pos, over, width, onRow))
            return false;
    }
    RunFit f;
    f.bytes = len;
    f.advance = advance;
    f.breakFirst = wide;
    f.breakAfter = wide || blank;
    f.blank = blank;
    return wrap(r, pos, f, width, onRow);
}

namespace RowScan {

// Lays out the bytes from pos, read at bytes[pos] up to end, until a unit ends at or past stop,
// pushing the rows that start to rows; stops early only before a unit whose meaning a byte at
// or past end decides. Returns where it stopped, always between two units. The width must be
// below TextMetrics::kNotGlyph.
qint64 layoutPlain(RowStarts &rows, int width, const uchar *bytes, const TextMetrics &m,
    RowState &s, qint64 pos, qint64 end, qint64 stop);

} // namespace RowScan
