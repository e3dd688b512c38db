// The scanner of printable text, sixteen bytes at a time with byte shuffles.

#include "present/rowscansse2.h"

#if defined(__SSE2__)

namespace {

// The advances of the bytes of v whose high half is that of line's, 0 for the others.
__attribute__((always_inline, target("ssse3"))) inline __m128i advancesOf(
    __m128i v, __m128i highHalves, const quint8 *line, char high)
{
    const __m128i advances
        = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i *>(line)), v);
    return _mm_and_si128(advances, _mm_cmpeq_epi8(highHalves, _mm_set1_epi8(high)));
}

} // namespace

__attribute__((target("ssse3"))) void RowScan::layoutPrintable(RowState &state, qint64 &at,
    RowStarts &rows, const uchar *bytes, qint64 end, qint64 stop, int width, const TextMetrics &m)
{
    // The state in locals: the caller's is in memory.
    RowState r = state;
    qint64 pos = at;
    auto push = [&rows](qint64 row) {
        rows.push_back(row);
        return true;
    };
    const qint64 last = std::min(stop, end - kBlock);
    while (pos < last) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + pos));
        // Bytes below 0x20 or from 0x7F up: the first of them must be a line break, and the
        // bytes from it on are left out.
        const __m128i other = _mm_or_si128(
            _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
        const int stopAt = std::countr_zero(quint32(_mm_movemask_epi8(other)) | 0x10000u);
        if (stopAt < kBlock && bytes[pos + stopAt] != '\n' && bytes[pos + stopAt] != '\r')
            break;
        const __m128i highHalves = _mm_and_si128(v, _mm_set1_epi8(char(0xF0)));
        const auto &lines = m.printable;
        __m128i advances = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(advancesOf(v, highHalves, lines[0], 0x20),
                             advancesOf(v, highHalves, lines[1], 0x30)),
                _mm_or_si128(advancesOf(v, highHalves, lines[2], 0x40),
                    advancesOf(v, highHalves, lines[3], 0x50))),
            _mm_or_si128(advancesOf(v, highHalves, lines[4], 0x60),
                advancesOf(v, highHalves, lines[5], 0x70)));
        if (stopAt < kBlock)
            advances = _mm_and_si128(advances, firstLanes(stopAt));
        const quint32 blanks = quint32(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
        // The first n bytes, which fit the row, of advances sum. A row may break after a blank
        // among them, the last one aside, or before the first one after a blank before.
        auto fitOf = [&](int n, int sum) __attribute__((always_inline)) {
            RunFit f;
            f.bytes = n;
            f.advance = sum;
            if (const quint32 inner = blanks & ((1u << (n - 1)) - 1)) {
                const int lastBlank = 31 - std::countl_zero(inner);
                f.lastBreak = lastBlank + 1;
                f.breakAdvance = byteSum(_mm_and_si128(advances, firstLanes(lastBlank + 1)));
            }
            f.breakAfter = (blanks >> (n - 1) & 1) != 0;
            return f;
        };
        int taken = byteSum(advances);
        // All sixteen printable and on the row, the usual case, taken apart: the next sixteen
        // are then read from pos + kBlock without waiting for this block's compares.
        if (stopAt == kBlock && taken <= width - r.x) {
            wrap(r, pos, fitOf(kBlock, taken), width, push);
            continue;
        }
        // The bytes that fit the row with what is on it, and their advances.
        int fit = stopAt;
        if (taken > width - r.x) {
            __m128i low = _mm_unpacklo_epi8(advances, _mm_setzero_si128());
            __m128i high = _mm_unpackhi_epi8(advances, _mm_setzero_si128());
            sumUp(low, high);
            fit = firstPassing(low, high, width - r.x);
            taken = fit > 0 ? byteSum(_mm_and_si128(advances, firstLanes(fit))) : 0;
        }
        RunFit f = fit > 0 ? fitOf(fit, taken) : RunFit {};
        if (fit == stopAt) {
            wrap(r, pos, f, width, push);
            // A line break ends the row; a lone CR goes the general way.
            const uchar c = bytes[pos];
            const int length = c == '\n' ? 1 : (c == '\r' && bytes[pos + 1] == '\n') ? 2 : 0;
            if (length == 0)
                break;
            pos += length;
            r.breakAfterPrev = false;
            startRow(r, pos, 0, push);
            continue;
        }
        // The glyph after them does not fit. Blanks hang past the edge, and a glyph wider than
        // the row fills one: the general way takes those.
        const bool blank = (blanks >> fit & 1) != 0;
        const bool alone = fit == 0 && pos == r.rowStart;
        if (!blank)
            f.over = m.single[bytes[pos + fit]];
        wrap(r, pos, f, width, push);
        if (blank || alone)
            break;
    }
    state = r;
    at = pos;
}

#endif
