#pragma once

// The scanners' ways of reading sixteen bytes at once with SSE2: where the bytes are, and the
// advances summed up to each.

#if defined(__SSE2__)

#include "present/rowscan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <QtEndian>
#include <emmintrin.h>
#include <tmmintrin.h>

// Helpers of the scanners alone.
namespace RowScan {

constexpr int kBlock = 16;

// The lead bytes among bytes that may be lead bytes (Gbk::isLead), read in order: a lead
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
inline constexpr LeadTable kLeads;

// Lead bytes of double-byte characters among bytes whose candidates for it are set in
// candidates, bit 0 the first byte; trail says the first byte is the trail of a character
// before them.
inline quint32 leadStarts(quint32 candidates, bool trail)
{
    const size_t low = (trail ? 256 : 0) + (candidates & 0xFF);
    const quint32 first = kLeads.starts[low];
    const size_t in = kLeads.carry[low] ? 256 : 0;
    return first | quint32(kLeads.starts[in + (candidates >> 8 & 0xFF)]) << 8;
}

// Bits set in a byte: std::popcount is a library call on processors without POPCNT, which
// SSE2 alone does not promise.
inline constexpr std::array<quint8, 256> kBitCounts = [] {
    std::array<quint8, 256> counts {};
    for (int i = 0; i < 256; ++i)
        counts[size_t(i)] = quint8(std::popcount(quint32(i)));
    return counts;
}();

inline int bitCount16(quint32 bits)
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
inline __m128i laneMask(quint32 bits, __m128i bit)
{
    return _mm_cmpeq_epi16(_mm_and_si128(_mm_set1_epi16(short(bits)), bit), bit);
}

// b has at least 17 readable bytes. Inlined always, into the one loop that reads blocks.
__attribute__((always_inline)) inline void readBlock(
    Block &blk, const uchar *b, bool trail, const TextMetrics &m)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
    auto mask = [](__m128i t) { return quint32(_mm_movemask_epi8(t)); };
    auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const quint32 high = mask(v);
    const quint32 ends = mask(_mm_or_si128(is('\n'), is('\r')));
    // The lead bytes are those from 80h up but the two ends, and the trail bytes those from
    // kTrailFirst up but the gap and the last byte: a compare or two each.
    using namespace Gbk;
    static_assert(kLeadFirst - 1 == 0x80 && kLeadLast + 1 == 0xFF);
    static_assert(kTrailFirst < 0x80 && kTrailLast + 1 == 0xFF);
    const quint32 edges
        = mask(_mm_or_si128(is(char(kLeadFirst - 1)), is(char(kLeadLast + 1))));
    // Trail bytes, the byte after the sixteen too.
    const uchar next = b[kBlock];
    const quint32 trailBytes
        = ((high | mask(_mm_cmpgt_epi8(v, _mm_set1_epi8(char(kTrailFirst - 1)))))
              & ~mask(_mm_or_si128(is(char(kTrailGap)), is(char(kTrailLast + 1)))))
        | quint32(isTrail(next)) << kBlock;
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

// Lanes 0 to n - 1 of the sixteen from kLeadingOnes + 16 - n set, the rest clear.
inline constexpr std::array<quint8, 32> kLeadingOnes = [] {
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

// Sixteen bytes at a time, as long as they are printable ASCII and line breaks, the usual
// text: their advances looked up at once with byte shuffles, summed at once, and the rows they
// end pushed. Stops before sixteen bytes with another byte among them, at a lone CR, before a
// blank that passes the row's edge or a glyph wider than the row, or once pos reaches stop or
// end - kBlock. Needs byte shuffles (SSSE3).
__attribute__((target("ssse3"))) void layoutPrintable(RowState &r, qint64 &pos, RowStarts &rows,
    const uchar *bytes, qint64 end, qint64 stop, int width, const TextMetrics &m);

} // namespace RowScan

#endif
