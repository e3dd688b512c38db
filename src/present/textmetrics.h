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
    // Both hex digits of a byte, as the hex display draws them.
    int hexPair[256] = {};

    int wide(int index) const
    {
        const quint8 cached = m_wide[size_t(index)];
        return cached ? cached : measureWide(index);
    }

private:
    int measureWide(int index) const;
    QFontMetrics m_fm;
    mutable std::vector<quint8> m_wide;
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
    } else if (c >= 0x81 && c <= 0xFE) {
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
