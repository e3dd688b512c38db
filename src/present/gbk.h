#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include "present/gbkcodec.h"

// The program's texts are 8-bit text in GBK, the code page it runs in. Characters that GBK
// cannot hold become "?".
QByteArray ToGbk(const QString &text);
QString FromGbk(QByteArrayView bytes);

// Qt's GBK decoder gives back an empty text, and no error, for an input of 2^29 bytes or more.
// Long texts therefore go through the decoder and the encoder in pieces of at most 64 MiB
// (bytes or characters), with one converter across the pieces so that no double-byte
// character is cut.

// Hooks for tests and fuzz targets only: the program never sets them, and while they are not
// set they change nothing.
namespace TestHooks {

// Makes the pieces of long texts this many bytes or characters (at least 2), so that a test
// can cross piece borders without allocating 512 MiB; 0 or less brings back the 64 MiB.
void setGbkPieceSize(qsizetype size);

} // namespace TestHooks

// Decodes a text handed over in parts of any size, as one text: a double-byte character split
// between two parts comes out whole.
class GbkDecoder
{
public:
    GbkDecoder();
    void reserve(qsizetype bytes) { m_text.reserve(bytes); }
    void add(QByteArrayView bytes);
    QString take() { return std::move(m_text); }

private:
    GbkCodec m_codec;
    QString m_text;
};

// GBK's double-byte characters: a lead byte, then a trail byte. Every table, test and mask of
// them derives from these.
namespace Gbk {

constexpr uchar kLeadFirst = 0x81;
constexpr uchar kLeadLast = 0xFE;
// Trail bytes run from kTrailFirst to kTrailLast, but for the gap.
constexpr uchar kTrailFirst = 0x40;
constexpr uchar kTrailLast = 0xFE;
constexpr uchar kTrailGap = 0x7F;
// Lead bytes, and the trail bytes a lead byte may index pairs by, gap included.
constexpr int kLeads = kLeadLast - kLeadFirst + 1;
constexpr int kTrails = kTrailLast - kTrailFirst + 1;

constexpr bool isLead(uchar byte)
{
    return byte >= kLeadFirst && byte <= kLeadLast;
}
constexpr bool isTrail(uchar byte)
{
    return byte >= kTrailFirst && byte <= kTrailLast && byte != kTrailGap;
}

} // namespace Gbk

// What each byte or byte pair draws as, from the GBK decoder, built once. A byte below 20h
// draws as its control picture.
char16_t gbkSingleChar(uchar byte);
// Index of a lead and trail byte pair, or -1 when the trail byte is outside the trail range
// (the gap is inside: its pairs are no character).
inline int gbkPairIndex(uchar lead, uchar trail)
{
    using namespace Gbk;
    return (trail >= kTrailFirst && trail <= kTrailLast)
        ? (lead - kLeadFirst) * kTrails + (trail - kTrailFirst)
        : -1;
}
// The character of a pair, or 0 when the pair is not one character.
char16_t gbkPairChar(int index);
// The characters of all pairs by index, for loops over many.
const char16_t *gbkPairChars();
// Lead and trail byte pairs, whether or not they are characters.
constexpr int kGbkPairCount = Gbk::kLeads * Gbk::kTrails;
