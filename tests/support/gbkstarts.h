#pragma once

#include "present/gbk.h"

#include <QByteArray>
#include <vector>

// The character starts of a text one by one, going on from those of the text before an
// append: its last character is read again, since the append may give a lead byte at its end
// a trail byte. The reference the character counts are checked against.
inline void extendStarts(std::vector<qint64> &starts, const QByteArray &text)
{
    qint64 pos = 0;
    if (!starts.empty()) {
        pos = starts.back();
        starts.pop_back();
    }
    while (pos < text.size()) {
        starts.push_back(pos);
        const uchar c = uchar(text[pos]);
        int len = 1;
        if (c >= 0x81 && c <= 0xFE && pos + 1 < text.size()) {
            const int index = gbkPairIndex(c, uchar(text[pos + 1]));
            len = index >= 0 && gbkPairChar(index) ? 2 : 1;
        }
        pos += len;
    }
}
