/*
 * Measures the one-byte characters up front and builds the lookup tables from them; double-byte
 * pairs are measured when first asked for and cached in mutable tables that const calls fill.
 */
#include "present/textmetrics.h"

#include <algorithm>

namespace {

int measure(const QFontMetrics &fm, char16_t ch)
{
    // At least 1, as 0 in the pair cache means not yet measured; at most 255, so the quint8 tables
    // hold it unchanged.
    return std::clamp(fm.horizontalAdvance(QChar(ch)), 1, 255);
}

} // namespace

TextMetrics::TextMetrics(const QFont &font)
    : m_fm(font)
    , m_wide(kGbkPairCount, 0)
    , m_byBytes(size_t(1) << 16, 0)
{
    lineHeight = std::max(1, m_fm.lineSpacing());
    ascent = m_fm.ascent();
    for (int b = 0; b < 256; ++b)
        single[b] = measure(m_fm, gbkSingleChar(uchar(b)));
    space = single[' '];
    for (int b = 0x20; b < 0x80; ++b)
        printable[b / 16 - 2][b % 16] = quint8(single[b]);
    static const char digits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        hexPair[b] = single[uchar(digits[b >> 4])] + single[uchar(digits[b & 15])];
        hexPairMax = std::max(hexPairMax, hexPair[b]);
        hexAdvance[b] = hexPair[b] + space;
    }
    for (int b = 0; b < 256; ++b) {
        const bool other = b == '\n' || b == '\r' || Gbk::isLead(uchar(b));
        oneByte[b] = other ? kNotGlyph : single[b];
        if (!other) {
            // The first byte is the low half of the index: 'A' then 'B' is 0x4241. Lead bytes stay
            // 0 until learnPair().
            for (size_t next = 0; next < 256; ++next)
                m_byBytes[size_t(b) | next << 8] = quint8(single[b]);
        }
    }
}

int TextMetrics::measureWide(int index) const
{
    const int advance = measure(m_fm, gbkPairChar(index));
    m_wide[size_t(index)] = quint16(advance);
    return advance;
}

int TextMetrics::measurePair(int index) const
{
    if (gbkPairChar(index))
        return measureWide(index);
    // Distinct from 0, so pairAdvance() does not come back here for the same pair.
    m_wide[size_t(index)] = kNoCharacter;
    return 0;
}
