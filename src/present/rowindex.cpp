#include "present/rowindex.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>
#include <QtEndian>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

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

#if defined(__SSE2__)

constexpr int kBlock = 16;

// The lead bytes among bytes that may be lead bytes (0x81 to 0xFE), read in order: a lead
// byte takes the byte after it as its trail, whatever that is. For each eight such bits and
// whether the byte before them was a lead byte: the lead bytes among them, and whether the
// last of them is one.
struct LeadTable
{
    std::array<quint8, 512> starts {};
    std::array<bool, 512> carry {};
    constexpr LeadTable()
    {
        for (int in = 0; in < 2; ++in) {
            for (int bits = 0; bits < 256; ++bits) {
                int i = in;
                quint8 found = 0;
                while (i < 8) {
                    if (bits >> i & 1) {
                        found |= quint8(1u << i);
                        i += 2;
                    } else {
                        ++i;
                    }
                }
                starts[size_t(in * 256 + bits)] = found;
                carry[size_t(in * 256 + bits)] = i == 9;
            }
        }
    }
};
constexpr LeadTable kLeads;

// Lead bytes of double-byte characters among bytes whose candidates for it are set in
// candidates, bit 0 the first byte; trail says the first byte is the trail of a character
// before them.
quint32 leadStarts(quint32 candidates, bool trail)
{
    const size_t low = (trail ? 256 : 0) + (candidates & 0xFF);
    const quint32 first = kLeads.starts[low];
    const size_t in = kLeads.carry[low] ? 256 : 0;
    return first | quint32(kLeads.starts[in + (candidates >> 8 & 0xFF)]) << 8;
}

// Bits set in a byte: std::popcount is a library call on processors without POPCNT, which
// SSE2 alone does not promise.
constexpr std::array<quint8, 256> kBitCounts = [] {
    std::array<quint8, 256> counts {};
    for (int i = 0; i < 256; ++i)
        counts[size_t(i)] = quint8(std::popcount(quint32(i)));
    return counts;
}();

int bitCount16(quint32 bits)
{
    return kBitCounts[bits & 0xFF] + kBitCounts[bits >> 8 & 0xFF];
}

// Sixteen 16-bit lanes, 0 to 7 in low and 8 to 15 in high, turned into the sums up to each.
// Inlined always: a call would pass the lanes through memory.
__attribute__((always_inline)) inline void sumUp(__m128i &low, __m128i &high)
{
    low = _mm_add_epi16(low, _mm_slli_si128(low, 2));
    high = _mm_add_epi16(high, _mm_slli_si128(high, 2));
    low = _mm_add_epi16(low, _mm_slli_si128(low, 4));
    high = _mm_add_epi16(high, _mm_slli_si128(high, 4));
    low = _mm_add_epi16(low, _mm_slli_si128(low, 8));
    high = _mm_add_epi16(high, _mm_slli_si128(high, 8));
    const __m128i lowTotal = _mm_shufflehi_epi16(low, 0xFF);
    high = _mm_add_epi16(high, _mm_unpackhi_epi64(lowTotal, lowTotal));
}

// The first of sixteen sums, held as sumUp() leaves them, that passes limit; 16 if none does.
__attribute__((always_inline)) inline int firstPassing(__m128i low, __m128i high, int limit)
{
    const __m128i bound = _mm_set1_epi16(qint16(std::clamp(limit, -1, 0x7FFF)));
    const __m128i over
        = _mm_packs_epi16(_mm_cmpgt_epi16(low, bound), _mm_cmpgt_epi16(high, bound));
    return std::countr_zero(quint32(_mm_movemask_epi8(over)) | 0x10000u);
}

// Sixteen bytes read at once, of which the first may be the trail of a double-byte character
// laid out before them: the advances summed up to each byte, and where the blanks, the line
// breaks and the double-byte characters are. A character may end on the byte after the
// sixteen. Trails and line breaks have no advance, so the sums go on past a line break.
struct Block
{
    quint32 blanks = 0;
    quint32 leads = 0;
    // Trail bytes, the first one included when it is.
    quint32 trails = 0;
    // LF and CR bytes.
    quint32 ends = 0;
    // The bytes before the first lead byte without a character, which takes the general way
    // with all after it.
    quint32 valid = 0;
    // No byte but printable ASCII and line breaks.
    bool printable = false;
    alignas(16) quint16 sums[kBlock];

    // The first byte whose sum passes limit.
    int passing(int limit) const
    {
        return firstPassing(_mm_load_si128(reinterpret_cast<const __m128i *>(sums)),
            _mm_load_si128(reinterpret_cast<const __m128i *>(sums + 8)), limit);
    }
};

// Lanes of 16 bits set where bits has its bit: bit 0 to 7 with first, 8 to 15 with second.
__m128i laneMask(quint32 bits, __m128i bit)
{
    return _mm_cmpeq_epi16(_mm_and_si128(_mm_set1_epi16(short(bits)), bit), bit);
}

// b has at least 17 readable bytes.
void readBlock(Block &blk, const uchar *b, bool trail, const TextMetrics &m)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
    auto mask = [](__m128i t) { return quint32(_mm_movemask_epi8(t)); };
    auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const quint32 high = mask(v);
    const quint32 ends = mask(_mm_or_si128(is('\n'), is('\r')));
    const quint32 edges = mask(_mm_or_si128(is(char(0x80)), is(char(0xFF))));
    // Trail bytes are 0x40 to 0xFE but 0x7F; the byte after the sixteen too.
    const uchar next = b[kBlock];
    const quint32 trailBytes
        = ((high | mask(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x3F))))
              & ~mask(_mm_or_si128(is(0x7F), is(char(0xFF)))))
        | quint32(next >= 0x40 && next != 0x7F && next != 0xFF) << kBlock;
    // Text without a byte from 0x80 up, the usual log, looks up no lead bytes.
    const quint32 candidates = high & ~edges;
    quint32 leads = candidates ? leadStarts(candidates, trail) : 0;
    quint32 valid = 0xFFFF;
    if (const quint32 bad = leads & ~(trailBytes >> 1)) {
        valid = (1u << std::countr_zero(bad)) - 1;
        leads &= valid;
    }
    // The advance of the unit each byte starts, read by the byte and the one after it: a
    // double-byte character's where a lead byte starts one.
    const quint8 *units = m.unitsByBytes();
    auto unit = [units, b](int i) {
        quint16 key;
        std::memcpy(&key, b + i, 2);
        return quint64(units[qFromLittleEndian(key)]);
    };
    // Eight advances to a word, widened to 16 bits in the registers. Lanes set one at a time
    // went through memory, and the load that read them back waited for the stores each time.
    auto eight = [&unit](int i) {
        return unit(i) | unit(i + 1) << 8 | unit(i + 2) << 16 | unit(i + 3) << 24
            | unit(i + 4) << 32 | unit(i + 5) << 40 | unit(i + 6) << 48 | unit(i + 7) << 56;
    };
    const __m128i advances8 = _mm_set_epi64x(qint64(eight(8)), qint64(eight(0)));
    __m128i low = _mm_unpacklo_epi8(advances8, _mm_setzero_si128());
    __m128i high16 = _mm_unpackhi_epi8(advances8, _mm_setzero_si128());
    const quint32 trails = (leads << 1 | quint32(trail)) & 0xFFFF;
    if (leads | trails | ends) {
        const __m128i bitLow = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
        const __m128i bitHigh = _mm_setr_epi16(
            0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, short(0x8000));
        const __m128i zero = _mm_setzero_si128();
        // A lead byte whose pair is not learnt yet, or no character.
        const quint32 unknown = mask(_mm_packs_epi16(
                                    _mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high16, zero)))
            & leads;
        if (unknown) {
            alignas(16) quint16 advances[kBlock];
            _mm_store_si128(reinterpret_cast<__m128i *>(advances), low);
            _mm_store_si128(reinterpret_cast<__m128i *>(advances + 8), high16);
            for (quint32 l = unknown; l; l &= l - 1) {
                const int i = std::countr_zero(l);
                const int advance = m.learnPair(b[i], b[i + 1]);
                if (advance == 0) {
                    valid &= (1u << i) - 1;
                    leads &= valid;
                    break;
                }
                advances[i] = quint16(advance);
            }
            low = _mm_load_si128(reinterpret_cast<const __m128i *>(advances));
            high16 = _mm_load_si128(reinterpret_cast<const __m128i *>(advances + 8));
        }
        const quint32 none = ~(trails | ends);
        low = _mm_and_si128(low, laneMask(none, bitLow));
        high16 = _mm_and_si128(high16, laneMask(none, bitHigh));
    }
    blk.valid = valid;
    blk.leads = leads;
    blk.trails = trails & valid;
    blk.ends = ends & valid;
    blk.blanks = mask(is(' ')) & valid;
    blk.printable = (mask(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), is(0x7F))) & ~ends)
        == 0;
    // Sums of the advances up to each byte.
    sumUp(low, high16);
    _mm_store_si128(reinterpret_cast<__m128i *>(blk.sums), low);
    _mm_store_si128(reinterpret_cast<__m128i *>(blk.sums + 8), high16);
}

// Byte shuffles (SSSE3) are in every x86-64 processor of the last fifteen years or so, but
// not in what the system's packages may assume: they are looked for when the program starts.
bool g_shuffles = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();

// Lanes 0 to n - 1 of the sixteen from kLeadingOnes + 16 - n set, the rest clear.
constexpr std::array<quint8, 32> kLeadingOnes = [] {
    std::array<quint8, 32> ones {};
    for (size_t i = 0; i < 16; ++i)
        ones[i] = 0xFF;
    return ones;
}();

__attribute__((always_inline)) inline __m128i firstLanes(int n)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(kLeadingOnes.data() + 16 - n));
}

// The sum of sixteen unsigned bytes.
__attribute__((always_inline)) inline int byteSum(__m128i bytes)
{
    const __m128i sums = _mm_sad_epu8(bytes, _mm_setzero_si128());
    return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
}

// The advances of the bytes of v whose high half is that of line's, 0 for the others.
__attribute__((always_inline, target("ssse3"))) inline __m128i advancesOf(
    __m128i v, __m128i highHalves, const quint8 *line, char high)
{
    const __m128i advances
        = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i *>(line)), v);
    return _mm_and_si128(advances, _mm_cmpeq_epi8(highHalves, _mm_set1_epi8(high)));
}

// The layout's state in layoutPrintable.
struct PrintableRun
{
    qint64 pos;
    qint64 rowStart;
    qint64 brk;
    int x;
    int brkX;
    bool breakAfterPrev;
};

// Sixteen bytes at a time, as long as they are printable ASCII and line breaks, the usual
// text: their advances looked up at once with byte shuffles, summed at once, and the rows they
// end pushed. Stops before sixteen bytes with another byte among them, at a lone CR, before a
// blank that passes the row's edge or a glyph wider than the row, or once pos reaches stop or
// end - kBlock.
__attribute__((target("ssse3"))) void layoutPrintable(PrintableRun &r, RowStarts &rows,
    const uchar *bytes, qint64 end, qint64 stop, int width, const TextMetrics &m)
{
    qint64 pos = r.pos;
    qint64 rowStart = r.rowStart;
    qint64 brk = r.brk;
    int x = r.x;
    int brkX = r.brkX;
    bool breakAfterPrev = r.breakAfterPrev;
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
        // Lays out the first n bytes, which fit the row, of advances sum. A row may break after
        // a blank among them, the last one aside, or before the first one after a blank before.
        auto take = [&](int n, int sum) __attribute__((always_inline)) {
            if (const quint32 inner = blanks & ((1u << (n - 1)) - 1)) {
                const int lastBlank = 31 - std::countl_zero(inner);
                brk = pos + lastBlank + 1;
                brkX = x + byteSum(_mm_and_si128(advances, firstLanes(lastBlank + 1)));
            } else if (breakAfterPrev && pos > rowStart) {
                brk = pos;
                brkX = x;
            }
            breakAfterPrev = (blanks >> (n - 1) & 1) != 0;
            x += sum;
            pos += n;
        };
        int taken = byteSum(advances);
        // All sixteen printable and on the row, the usual case, taken apart: the next sixteen
        // are then read from pos + kBlock without waiting for this block's compares.
        if (stopAt == kBlock && taken <= width - x) {
            take(kBlock, taken);
            continue;
        }
        // The bytes that fit the row with what is on it, and their advances.
        int fit = stopAt;
        if (taken > width - x) {
            __m128i low = _mm_unpacklo_epi8(advances, _mm_setzero_si128());
            __m128i high = _mm_unpackhi_epi8(advances, _mm_setzero_si128());
            sumUp(low, high);
            fit = firstPassing(low, high, width - x);
            taken = fit > 0 ? byteSum(_mm_and_si128(advances, firstLanes(fit))) : 0;
        }
        if (fit > 0)
            take(fit, taken);
        auto newRow = [&](qint64 at, int atX) {
            rowStart = at;
            x = atX;
            brk = -1;
            rows.push_back(at);
        };
        if (fit == stopAt) {
            // A line break ends the row; a lone CR goes the general way.
            const uchar c = bytes[pos];
            const int length = c == '\n' ? 1 : (c == '\r' && bytes[pos + 1] == '\n') ? 2 : 0;
            if (length == 0)
                break;
            pos += length;
            breakAfterPrev = false;
            newRow(pos, 0);
            continue;
        }
        // The glyph at pos does not fit. Blanks hang past the edge, and a glyph wider than the
        // row fills one: the general way takes those.
        if ((blanks >> fit & 1) || pos == rowStart)
            break;
        // The row ends at its last break, or before the glyph; then the glyph goes again, into
        // the new row or, if it does not fit there either, the next.
        if (breakAfterPrev) {
            brk = pos;
            brkX = x;
        }
        if (brk > rowStart)
            newRow(brk, x - brkX);
        else
            newRow(pos, 0);
    }
    r = {pos, rowStart, brk, x, brkX, breakAfterPrev};
}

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

qint64 RowIndex::layoutPlain(const uchar *bytes, const TextMetrics &m, State &s, qint64 pos,
    qint64 end, qint64 stop)
{
#if defined(__SSE2__)
    if (g_sixteens)
        return layoutPlainBy<true>(bytes, m, s, pos, end, stop);
#endif
    return layoutPlainBy<false>(bytes, m, s, pos, end, stop);
}

template <bool Sixteens>
qint64 RowIndex::layoutPlainBy(const uchar *bytes, const TextMetrics &m, State &s, qint64 pos,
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
    qint64 unitsUntil = pos;
#if defined(__SSE2__)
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
                PrintableRun r {pos, rowStart, brk, x, brkX, breakAfterPrev};
                layoutPrintable(r, m_rows, bytes, end, stop, width, m);
                pos = r.pos;
                rowStart = r.rowStart;
                brk = r.brk;
                x = r.x;
                brkX = r.brkX;
                breakAfterPrev = r.breakAfterPrev;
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
            const qint64 at = pos;
            // Before a double-byte character, after one, and after a blank.
            const quint32 opportunities
                = (blk.leads | (blk.blanks | blk.trails) << 1) & ~blk.trails & 0xFFFF;
            const quint32 breakBytes = blk.blanks | blk.trails | blk.leads;
            // Lays out the bytes from k up to to, which fit the row; base is the sum before k.
            // Inlined, so that each use is laid out for its own constants.
            auto take = [&](int k, int to, int base) __attribute__((always_inline)) {
                const quint32 firstBit = 1u << k;
                const quint32 taken = (0xFFFFu << k) & ((1u << to) - 1);
                quint32 breaks = opportunities & taken & ~firstBit;
                if (!(blk.trails & firstBit) && pos > rowStart
                    && (breakAfterPrev || (blk.leads & firstBit)))
                    breaks |= firstBit;
                if (breaks) {
                    const int last = 31 - std::countl_zero(breaks);
                    brk = at + last;
                    brkX = x + (last > 0 ? blk.sums[last - 1] : 0) - base;
                }
                breakAfterPrev = (breakBytes >> (to - 1) & 1) != 0;
                x += blk.sums[to - 1] - base;
                wides += bitCount16(blk.leads & taken);
                pos = at + to;
            };
            // All sixteen fit: the usual case, which waits for no sum but the last.
            if ((blk.valid & ~blk.ends) == 0xFFFF && blk.sums[kBlock - 1] <= width - x) {
                take(0, kBlock, 0);
                trail = (blk.leads >> (kBlock - 1)) != 0;
                continue;
            }
            int k = 0;
            bool general = false;
            while (k < kBlock && pos < stop) {
                const int stopAt = std::countr_zero(
                    ((blk.ends | ~blk.valid) & (0xFFFFu << k) & 0xFFFF) | 0x10000u);
                const int base = k > 0 ? blk.sums[k - 1] : 0;
                if (stopAt == kBlock && blk.sums[kBlock - 1] - base <= width - x) {
                    take(k, kBlock, base);
                    k = kBlock;
                    break;
                }
                const int fit = std::clamp(blk.passing(width - x + base), k, stopAt);
                if (fit > k) {
                    take(k, fit, base);
                    k = fit;
                }
                const quint32 bit = 1u << k;
                if (k == stopAt) {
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
                    breakAfterPrev = false;
                    newRow(pos, 0);
                    continue;
                }
                // The unit at pos does not fit.
                if ((blk.blanks & bit) || pos == rowStart) {
                    // Blanks hang past the edge, and a unit wider than the row fills one.
                    if (x >= width)
                        unitsUntil = pos + kBlock;
                    general = true;
                    break;
                }
                // The row ends at its last break, or before the unit; then the unit goes again,
                // into the new row or, if it does not fit there either, the next.
                if (breakAfterPrev || (blk.leads & bit)) {
                    brk = pos;
                    brkX = x;
                }
                if (brk > rowStart)
                    newRow(brk, x - brkX);
                else
                    newRow(pos, 0);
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
#if defined(__SSE2__)
    if (trail)
        ++pos;
#endif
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
    // One group at a time: a row ends every dozen groups or so, and sixteen groups summed at
    // once, with the rows that end among them found from the sums, measured slower at every
    // width tried.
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
