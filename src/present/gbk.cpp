/*
 * Converts texts between GBK and UTF-16, and tells what a byte or byte pair draws as. Long input
 * passes through one codec in pieces, so the codec's state joins what a cut parts. The drawing
 * functions read tables that the first call to one of them fills by decoding each byte and pair
 * alone.
 */
#include "present/gbk.h"

#include "io/largebytes.h"

#include <algorithm>
#include <vector>

namespace {

struct GbkTables
{
    char16_t single[256];
    std::vector<char16_t> pair;

    GbkTables()
        : pair(kGbkPairCount, 0)
    {
        for (int b = 0; b < 256; ++b) {
            if (b < 0x20)
                single[b] = char16_t(0x2400 + b); // control pictures
            else if (b == 0x7F)
                single[b] = char16_t(0x2421);
            else if (b < 0x7F)
                single[b] = char16_t(b);
            else if (Gbk::isLead(uchar(b)))
                single[b] = u'\uFFFD'; // a lead byte without its trail byte
            else {
                const char byte = char(b);
                const QString s = GbkCodec::decodeAlone(QByteArrayView(&byte, 1));
                single[b] = s.size() == 1 ? s.at(0).unicode() : u'\uFFFD';
            }
        }
        for (int lead = Gbk::kLeadFirst; lead <= Gbk::kLeadLast; ++lead) {
            for (int trail = Gbk::kTrailFirst; trail <= Gbk::kTrailLast; ++trail) {
                const char bytes[2] = {char(lead), char(trail)};
                const QString s = GbkCodec::decodeAlone(QByteArrayView(bytes, 2));
                // A pair that decodes to anything but one UTF-16 unit keeps the 0 it was built
                // with. Pairs lie lead by lead, 191 trail bytes each: 81h 40h is index 0, 82h 40h
                // is 191.
                if (s.size() == 1)
                    pair[size_t(gbkPairIndex(uchar(lead), uchar(trail)))] = s.at(0).unicode();
            }
        }
    }
};

const GbkTables &tables()
{
    // Built on the first call and never changed after, so the pointer gbkPairChars() hands out
    // stays good.
    static const GbkTables t;
    return t;
}

constexpr qsizetype kPieceSize = qsizetype(64) << 20;
qsizetype pieceSize = kPieceSize;

} // namespace

void TestHooks::setGbkPieceSize(qsizetype size)
{
    // At least 2: with pieces of 1, a high surrogate would shrink ToGbk's piece to 0 and its loop
    // would never advance.
    pieceSize = size <= 0 ? kPieceSize : std::max<qsizetype>(2, size);
}

QByteArray ToGbk(const QString &text)
{
    // ASCII is the same in GBK, and far the most common text: it skips the converter.
    if (std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; })) {
        QByteArray ascii = LargeBytes(text.size());
        std::transform(text.cbegin(), text.cend(), ascii.begin(),
            [](QChar c) { return char(c.unicode()); });
        return ascii;
    }
    GbkCodec codec;
    QByteArray out;
    if (text.size() > pieceSize)
        out.reserve(text.size());
    for (qsizetype at = 0; at < text.size();) {
        // With pieces of 2, "a" and a surrogate pair go as 1 unit, then 2.
        qsizetype n = std::min(pieceSize, text.size() - at);
        // Never part a surrogate pair.
        if (at + n < text.size() && text.at(at + n - 1).isHighSurrogate())
            --n;
        codec.encode(QStringView(text).sliced(at, n), out);
        at += n;
    }
    return out;
}

GbkDecoder::GbkDecoder() = default;

void GbkDecoder::add(QByteArrayView bytes)
{
    // A cut may fall inside a double-byte character: m_codec holds the lead byte until the next
    // piece.
    for (qsizetype at = 0; at < bytes.size(); at += pieceSize)
        m_codec.decode(bytes.sliced(at, std::min(pieceSize, bytes.size() - at)), m_text);
}

QString FromGbk(QByteArrayView bytes)
{
    GbkDecoder decoder;
    decoder.reserve(bytes.size());
    decoder.add(bytes);
    return decoder.take();
}

char16_t gbkSingleChar(uchar byte)
{
    return tables().single[byte];
}

char16_t gbkPairChar(int index)
{
    // The index is not checked: gbkPairIndex()'s -1 must be sorted out before the call.
    return tables().pair[size_t(index)];
}

const char16_t *gbkPairChars()
{
    return tables().pair.data();
}
