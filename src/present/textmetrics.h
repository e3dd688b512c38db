#pragma once

#include "present/gbk.h"
#include "present/textstore.h"

#include <QFont>
#include <QFontMetrics>
#include <vector>

// One drawn unit of the text: a one-byte character, a GBK double-byte character, a line break
// (CR LF or a lone LF) or a byte at the very end whose meaning the next byte decides.
struct TextUnit
{
    enum Kind : quint8 { Glyph, Space, Wide, Break, Pending };
    int len;
    int advance;
    char16_t ch;
    Kind kind;
};

// Advances of every unit in the view's font, measured once per distinct character.
class TextMetrics
{
public:
    explicit TextMetrics(const QFont &font);

    int lineHeight = 1;
    int ascent = 0;
    int space = 1;
    int single[256] = {};
    // Both hex digits of a byte, as the hex display draws them; the widest of them; and a
    // group's advance, the digits and the blank after them.
    int hexPair[256] = {};
    int hexPairMax = 0;
    int hexAdvance[256] = {};
    // The advance of a byte that is a glyph or a blank of one byte whatever follows it,
    // kNotGlyph for a line break, CR and a lead byte: the layout sums these over a run of bytes
    // and takes the run at once when the sum fits the row.
    static constexpr int kNotGlyph = 1 << 20;
    int oneByte[256] = {};
    // The advances of the bytes 0x20 to 0x7F, sixteen to a line by the byte's high half: a
    // table that a byte shuffle looks sixteen bytes up in at once.
    alignas(16) quint8 printable[6][16] = {};

    int wide(int index) const
    {
        const quint16 cached = m_wide[size_t(index)];
        return cached ? cached : measureWide(index);
    }
    // The advance of a lead and trail byte pair, 0 when the pair is no character.
    int pairAdvance(int index) const
    {
        const quint16 cached = m_wide[size_t(index)];
        if (cached == 0)
            return measurePair(index);
        return cached == kNoCharacter ? 0 : cached;
    }

    // The advance of the unit that a byte starts, by that byte and the next read as a
    // little-endian index: for a lead byte the pair's, 0 where not learnt yet or no character;
    // for a line break 0; for any other byte its own. A table for reading many units at once.
    const quint8 *unitsByBytes() const { return m_byBytes.data(); }
    // pairAdvance() of the pair, learnt into unitsByBytes().
    int learnPair(uchar lead, uchar trail) const
    {
        const int index = gbkPairIndex(lead, trail);
        const int advance = index >= 0 ? pairAdvance(index) : 0;
        m_byBytes[size_t(lead) | size_t(trail) << 8] = quint8(advance);
        return advance;
    }

private:
    static constexpr quint16 kNoCharacter = 0xFFFF;
    int measureWide(int index) const;
    int measurePair(int index) const;
    QFontMetrics m_fm;
    // Advances of byte pairs as they are met: 0 not yet measured, kNoCharacter no character.
    mutable std::vector<quint16> m_wide;
    mutable std::vector<quint8> m_byBytes;
};

inline TextUnit unitAt(const TextStore &store, qint64 pos, const TextMetrics &m)
{
    const uchar c = store.at(pos);
    if (c >= 0x20 && c < 0x7F)
        return {1, m.single[c], char16_t(c), c == ' ' ? TextUnit::Space : TextUnit::Glyph};
    if (c == '\n')
        return {1, 0, 0, TextUnit::Break};
    const bool last = pos + 1 == store.size();
    if (c == '\r') {
        if (last)
            return {1, 0, 0, TextUnit::Pending};
        if (store.at(pos + 1) == '\n')
            return {2, 0, 0, TextUnit::Break};
    } else if (Gbk::isLead(c)) {
        if (last)
            return {1, 0, 0, TextUnit::Pending};
        const int index = gbkPairIndex(c, store.at(pos + 1));
        if (index >= 0) {
            if (const char16_t ch = gbkPairChar(index))
                return {2, m.wide(index), ch, TextUnit::Wide};
        }
    }
    return {1, m.single[c], gbkSingleChar(c), TextUnit::Glyph};
}
