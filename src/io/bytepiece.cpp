/*
 * Wraps byte arrays as shared pieces and copies a run of pieces into one array.
 */
#include "io/bytepiece.h"

#include "io/largebytes.h"

#include <algorithm>
#include <cstring>

BytePiece::BytePiece(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    // This QByteArray shares the caller's data and keeps the pointer taken below valid.
    auto owner = std::make_shared<const QByteArray>(bytes);
    m_data = owner->constData();
    m_size = owner->size();
    m_owner = std::move(owner);
}

qint64 totalSize(const BytePieces &pieces)
{
    qint64 size = 0;
    for (const BytePiece &piece : pieces)
        size += piece.size();
    return size;
}

QByteArray joined(const BytePieces &pieces, qint64 limit)
{
    // Pieces of 3 and 5 bytes with limit 6 give 3 + 3 bytes.
    QByteArray out = LargeBytes(std::min(limit, totalSize(pieces)));
    char *to = out.data();
    qint64 left = out.size();
    for (const BytePiece &piece : pieces) {
        if (left == 0)
            break;
        // An empty piece may hold a null pointer, which memcpy must not get.
        if (piece.isEmpty())
            continue;
        const qint64 n = std::min(left, piece.size());
        std::memcpy(to, piece.data(), size_t(n));
        to += n;
        left -= n;
    }
    return out;
}
