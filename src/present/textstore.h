#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <memory>
#include <vector>

// The bytes of a receive area in fixed blocks: appending never copies what is already held
// (a doubling array would copy it and, while it grows, hold it twice), and any position is
// found in constant time. Blocks are 2 MiB and ask for huge pages: a flood of hex text fills
// hundreds of MiB, and faulting that in 4 KiB pages costs more than writing it. Edits inside the
// text shift the bytes after them, which is fine for what a user types but is never done for
// received data.
class TextStore
{
public:
    static constexpr int kBlockBits = 21;
    static constexpr qint64 kBlockSize = qint64(1) << kBlockBits;
    static constexpr qint64 kBlockMask = kBlockSize - 1;

    qint64 size() const { return m_size; }
    uchar at(qint64 pos) const
    {
        return uchar(m_blocks[size_t(pos >> kBlockBits)][pos & kBlockMask]);
    }

    void append(QByteArrayView bytes);
    void insert(qint64 pos, QByteArrayView bytes);
    void remove(qint64 pos, qint64 count);
    void clear();

    QByteArray bytes(qint64 pos, qint64 count) const;
    bool equals(QByteArrayView bytes) const;

private:
    char *ptr(qint64 pos) { return m_blocks[size_t(pos >> kBlockBits)].get() + (pos & kBlockMask); }
    const char *ptr(qint64 pos) const
    {
        return m_blocks[size_t(pos >> kBlockBits)].get() + (pos & kBlockMask);
    }
    void resize(qint64 size);
    void write(qint64 pos, QByteArrayView bytes);
    void move(qint64 to, qint64 from, qint64 count);

    struct FreeBlock
    {
        void operator()(char *block) const;
    };
    using Block = std::unique_ptr<char[], FreeBlock>;
    static Block newBlock();

    std::vector<Block> m_blocks;
    qint64 m_size = 0;
};
