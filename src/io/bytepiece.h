#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

// Bytes that stay where they are and as they are for as long as any piece refers to them: a
// share of a text store's block (which is only ever appended to), or a byte array of its own.
// Pieces are handed from thread to thread and read there without a copy; the last one to go
// frees the memory, on whichever thread that is.
class BytePiece
{
public:
    BytePiece() = default;
    // Shares the array; nothing is copied.
    explicit BytePiece(const QByteArray &bytes);
    // size bytes at data, kept alive by owner.
    BytePiece(std::shared_ptr<const void> owner, const char *data, qint64 size)
        : m_owner(std::move(owner))
        , m_data(data)
        , m_size(size)
    {
    }

    BytePiece(const BytePiece &) = default;
    BytePiece &operator=(const BytePiece &) = default;
    // A piece moved from is empty, not a view of bytes it no longer keeps alive.
    BytePiece(BytePiece &&other) noexcept
        : m_owner(std::move(other.m_owner))
        , m_data(std::exchange(other.m_data, nullptr))
        , m_size(std::exchange(other.m_size, 0))
    {
    }
    BytePiece &operator=(BytePiece &&other) noexcept
    {
        m_owner = std::move(other.m_owner);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        return *this;
    }

    const char *data() const { return m_data; }
    qint64 size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    // The bytes from pos to the end, sharing the same memory.
    BytePiece sliced(qint64 pos) const { return {m_owner, m_data + pos, m_size - pos}; }

private:
    std::shared_ptr<const void> m_owner;
    const char *m_data = nullptr;
    qint64 m_size = 0;
};

using BytePieces = std::vector<BytePiece>;

qint64 totalSize(const BytePieces &pieces);
// The first limit bytes of the pieces, one after the other, as one array.
QByteArray joined(const BytePieces &pieces, qint64 limit = std::numeric_limits<qint64>::max());
