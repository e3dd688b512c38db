// The scanners of held text: eight bytes at a time, sixteen with SSE2, and unit by unit.

#include "present/rowscan.h"

#include "present/rowindex.h"
#include "present/rowscansse2.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

#if defined(__SSE2__)

// Byte shuffles (SSSE3) are in every x86-64 processor of the last fifteen years or so, but
// not in what the system's packages may assume: they are looked for when the program starts.
bool g_shuffles = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();

// Sixteen bytes at a time (SSE2) unless tests lay out as on a processor without.
bool g_sixteens = true;

#endif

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

// RowScan::layoutPlain() sixteen bytes at a time with SSE2, or eight at a time: each way is
// built on its own, so that the eight-byte way holds no code of the other once optimised, close
// to what processors without SSE2 run.
template <bool Sixteens>
qint64 layoutPlainBy(RowStarts &rows, int width, const uchar *bytes, const TextMetrics &m,
    RowState &s, qint64 pos, qint64 end, qint64 stop)
{
    // Unit by unit as RowIndex::run(), with the units read straight from the bytes and the
    // state in locals; and eight or sixteen bytes at once where that changes nothing.
    const int *oneByte = m.oneByte;
    RowState r = s;
    auto push = [&rows](qint64 at) {
        rows.push_back(at);
        return true;
    };
    qint64 unitsUntil = pos;
#if defined(__SSE2__)
    using namespace RowScan;
    // The first byte at pos is the trail of a character laid out already.
    bool trail = false;
    Block blk;
    // Whether the next sixteen bytes may well be printable text: not after sixteen with
    // another byte, so that text of double-byte characters does not try the shuffles first at
    // every block.
    bool printableNext = true;
#endif
    while (pos < stop) {
#if defined(__SSE2__)
        // Sixteen bytes at a time: the units among them that fit the row with what is on it
        // start no row. They only move x, and the break to the last opportunity among them.
        // Where all sixteen fit, the next sixteen follow at once, even when a character goes
        // on past them: the layout of a row does not wait for where its units start. A unit
        // that does not fit starts a row, a line break too, and the block goes on.
        if (Sixteens && (trail || (pos >= unitsUntil && end - pos > kBlock))) {
            if (!trail && g_shuffles && printableNext) {
                // Through copies: the state stays in registers here.
                RowState printable = r;
                qint64 at = pos;
                layoutPrintable(printable, at, rows, bytes, end, stop, width, m);
                r = printable;
                pos = at;
                if (pos >= stop || end - pos <= kBlock)
                    continue;
            }
            if (end - pos <= kBlock) {
                // Only the trail of a character laid out already.
                ++pos;
                trail = false;
                continue;
            }
            readBlock(blk, bytes + pos, trail, m);
            printableNext = blk.printable;
            // Before a double-byte character, after one, and after a blank.
            const quint32 opportunities
                = (blk.leads | (blk.blanks | blk.trails) << 1) & ~blk.trails & 0xFFFF;
            const quint32 breakBytes = blk.blanks | blk.trails | blk.leads;
            // The bytes from k up to to, which fit the row; base is the sum before k. Inlined,
            // so that each use is laid out for its own constants.
            auto fitOf = [&](int k, int to, int base) __attribute__((always_inline)) {
                const quint32 firstBit = 1u << k;
                const quint32 taken = (0xFFFFu << k) & ((1u << to) - 1);
                RunFit f;
                f.bytes = to - k;
                f.advance = blk.sums[to - 1] - base;
                if (const quint32 inner = opportunities & taken & ~firstBit) {
                    const int last = 31 - std::countl_zero(inner);
                    f.lastBreak = last - k;
                    f.breakAdvance = blk.sums[last - 1] - base;
                }
                f.breakFirst = (blk.leads & firstBit) != 0;
                f.breakAfter = (breakBytes >> (to - 1) & 1) != 0;
                // The trail of a character laid out already: no row breaks before it, and the
                // place after it is among the opportunities.
                if (blk.trails & firstBit)
                    r.breakAfterPrev = false;
                r.wides += bitCount16(blk.leads & taken);
                return f;
            };
            // All sixteen fit: the usual case, which waits for no sum but the last.
            if ((blk.valid & ~blk.ends) == 0xFFFF && blk.sums[kBlock - 1] <= width - r.x) {
                wrap(r, pos, fitOf(0, kBlock, 0), width, push);
                trail = (blk.leads >> (kBlock - 1)) != 0;
                continue;
            }
            int k = 0;
            bool general = false;
            while (k < kBlock && pos < stop) {
                const int stopAt = std::countr_zero(
                    ((blk.ends | ~blk.valid) & (0xFFFFu << k) & 0xFFFF) | 0x10000u);
                const int base = k > 0 ? blk.sums[k - 1] : 0;
                if (stopAt == kBlock && blk.sums[kBlock - 1] - base <= width - r.x) {
                    wrap(r, pos, fitOf(k, kBlock, base), width, push);
                    k = kBlock;
                    break;
                }
                const int fit = std::clamp(blk.passing(width - r.x + base), k, stopAt);
                RunFit f = fit > k ? fitOf(k, fit, base) : RunFit {};
                const quint32 bit = 1u << fit;
                if (fit == stopAt) {
                    wrap(r, pos, f, width, push);
                    k = fit;
                    // A line break, unless it is a lone CR or a lead byte without a character.
                    const uchar c = bytes[pos];
                    const int length
                        = c == '\n' ? 1 : (c == '\r' && bytes[pos + 1] == '\n') ? 2 : 0;
                    if (!(blk.ends & bit) || length == 0) {
                        general = true;
                        break;
                    }
                    pos += length;
                    k += length;
                    r.breakAfterPrev = false;
                    startRow(r, pos, 0, push);
                    continue;
                }
                // The unit after them does not fit. Blanks hang past the edge, and a unit wider
                // than the row fills one: the general way takes those.
                const bool blank = (blk.blanks & bit) != 0;
                const bool alone = fit == k && pos == r.rowStart;
                if (!blank) {
                    f.over = blk.sums[fit] - (fit > 0 ? blk.sums[fit - 1] : 0);
                    f.overBreaks = (blk.leads & bit) != 0;
                }
                wrap(r, pos, f, width, push);
                k = fit;
                if (blank || alone) {
                    if (r.x >= width)
                        unitsUntil = pos + kBlock;
                    general = true;
                    break;
                }
            }
            trail = k == kBlock && (blk.leads >> (kBlock - 1)) != 0;
            if (!general)
                continue;
        }
#endif
        // The other way, eight bytes at a time: those of them that are glyphs and blanks and fit
        // the row with what is on it start no row. They only move x, and the break to after the
        // last blank among them. The first that does not fit, or is another byte, goes unit by
        // unit; where that is the first of the eight, so do the next eight.
        if (!Sixteens && pos >= unitsUntil && end - pos >= 8) {
            const uchar *b = bytes + pos;
            const int room = width - r.x;
            int sums[8];
            int sum = 0;
            int fit = 0;
            for (int i = 0; i < 8; ++i) {
                sum += oneByte[b[i]];
                sums[i] = sum;
                fit += sum <= room;
            }
            if (fit > 0) {
                RunFit f;
                f.bytes = fit;
                f.advance = sums[fit - 1];
                if (const quint32 blanks = blanksBefore(b, fit)) {
                    const int last = 31 - std::countl_zero(blanks);
                    f.lastBreak = last + 1;
                    f.breakAdvance = sums[last];
                }
                f.breakAfter = b[fit - 1] == ' ';
                wrap(r, pos, f, width, push);
                if (fit == 8)
                    continue;
            } else {
                unitsUntil = pos + 8;
            }
        }
        const uchar c = bytes[pos];
        if (c == ' ') {
            placeUnit(r, pos, 1, m.space, TextUnit::Space, width, push);
            continue;
        }
        if (oneByte[c] != TextMetrics::kNotGlyph) {
            placeUnit(r, pos, 1, oneByte[c], TextUnit::Glyph, width, push);
            continue;
        }
        if (c == '\n') {
            ++pos;
            r.breakAfterPrev = false;
            startRow(r, pos, 0, push);
            continue;
        }
        // CR and a lead byte: what they are depends on the next byte.
        if (pos + 1 >= end)
            break;
        const uchar next = bytes[pos + 1];
        if (c == '\r') {
            if (next == '\n') {
                pos += 2;
                r.breakAfterPrev = false;
                startRow(r, pos, 0, push);
                continue;
            }
        } else if (const int index = gbkPairIndex(c, next); index >= 0) {
            if (const int advance = m.pairAdvance(index)) {
                placeUnit(r, pos, 2, advance, TextUnit::Wide, width, push);
                ++r.wides;
                // The double-byte characters after it that fit the row: each only a break
                // before it and its advance, as wrap() takes a unit that fits, written out here
                // (a RunFit summed over them measured 8 % slower). The first that does not fit
                // goes to wrap() on the next round.
                while (end - pos >= 2 && Gbk::isLead(bytes[pos])) {
                    const int i = gbkPairIndex(bytes[pos], bytes[pos + 1]);
                    const int a = i >= 0 ? m.pairAdvance(i) : 0;
                    if (a == 0 || r.x + a > width)
                        break;
                    r.brk = pos;
                    r.brkX = r.x;
                    r.x += a;
                    pos += 2;
                    ++r.wides;
                }
                // What follows may well be a run of one-byte characters.
                unitsUntil = pos;
                continue;
            }
        }
        // A CR without LF, or a lead byte without its trail byte: a glyph of one byte.
        placeUnit(r, pos, 1, m.single[c], TextUnit::Glyph, width, push);
    }
#if defined(__SSE2__)
    if (trail)
        ++pos;
#endif
    s = r;
    return pos;
}

} // namespace

void RowIndex::allowShuffles(bool allowed)
{
#if defined(__SSE2__)
    __builtin_cpu_init();
    g_shuffles = allowed && __builtin_cpu_supports("ssse3");
#else
    Q_UNUSED(allowed);
#endif
}

void RowIndex::allowSixteens(bool allowed)
{
#if defined(__SSE2__)
    g_sixteens = allowed;
#else
    Q_UNUSED(allowed);
#endif
}

qint64 RowScan::layoutPlain(RowStarts &rows, int width, const uchar *bytes,
    const TextMetrics &m, RowState &s, qint64 pos, qint64 end, qint64 stop)
{
#if defined(__SSE2__)
    if (g_sixteens)
        return layoutPlainBy<true>(rows, width, bytes, m, s, pos, end, stop);
#endif
    return layoutPlainBy<false>(rows, width, bytes, m, s, pos, end, stop);
}
