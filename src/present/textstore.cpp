#include "present/textstore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

void TextStore::FreeBlock::operator()(char *block) const
{
    std::free(block);
}

TextStore::Block TextStore::newBlock()
{
    void *block = std::aligned_alloc(size_t(kBlockSize), size_t(kBlockSize));
    if (!block)
        throw std::bad_alloc();
    madvise(block, size_t(kBlockSize), MADV_HUGEPAGE);
    return Block(static_cast<char *>(block));
}

void TextStore::resize(qint64 size)
{
    const auto blocks = size_t((size + kBlockMask) >> kBlockBits);
    while (m_blocks.size() < blocks)
        m_blocks.push_back(newBlock());
    // Blocks past the end go at once, so clearing a full view gives its memory back.
    m_blocks.resize(blocks);
    m_size = size;
}

void TextStore::write(qint64 pos, QByteArrayView bytes)
{
    const char *src = bytes.data();
    qint64 left = bytes.size();
    while (left > 0) {
        const qint64 n = std::min(left, kBlockSize - (pos & kBlockMask));
        std::memcpy(ptr(pos), src, size_t(n));
        pos += n;
        src += n;
        left -= n;
    }
}

void TextStore::move(qint64 to, qint64 from, qint64 count)
{
    if (to < from) {
        while (count > 0) {
            const qint64 n = std::min(
                {count, kBlockSize - (from & kBlockMask), kBlockSize - (to & kBlockMask)});
            std::memmove(ptr(to), ptr(from), size_t(n));
            to += n;
            from += n;
            count -= n;
        }
    } else if (to > from) {
        while (count > 0) {
            const qint64 fromEnd = from + count;
            const qint64 toEnd = to + count;
            const qint64 n = std::min(
                {count, ((fromEnd - 1) & kBlockMask) + 1, ((toEnd - 1) & kBlockMask) + 1});
            std::memmove(ptr(toEnd - n), ptr(fromEnd - n), size_t(n));
            count -= n;
        }
    }
}

void TextStore::append(QByteArrayView bytes)
{
    const qint64 pos = m_size;
    resize(m_size + bytes.size());
    write(pos, bytes);
}

void TextStore::insert(qint64 pos, QByteArrayView bytes)
{
    const qint64 tail = m_size - pos;
    resize(m_size + bytes.size());
    move(pos + bytes.size(), pos, tail);
    write(pos, bytes);
}

void TextStore::remove(qint64 pos, qint64 count)
{
    move(pos, pos + count, m_size - pos - count);
    resize(m_size - count);
}

void TextStore::clear()
{
    m_blocks.clear();
    m_blocks.shrink_to_fit();
    m_size = 0;
}

QByteArray TextStore::bytes(qint64 pos, qint64 count) const
{
    QByteArray out;
    out.resize(count);
    char *dst = out.data();
    while (count > 0) {
        const qint64 n = std::min(count, kBlockSize - (pos & kBlockMask));
        std::memcpy(dst, ptr(pos), size_t(n));
        dst += n;
        pos += n;
        count -= n;
    }
    return out;
}

bool TextStore::equals(QByteArrayView bytes) const
{
    if (bytes.size() != m_size)
        return false;
    qint64 pos = 0;
    while (pos < m_size) {
        const qint64 n = std::min(m_size - pos, kBlockSize - (pos & kBlockMask));
        if (std::memcmp(ptr(pos), bytes.data() + pos, size_t(n)) != 0)
            return false;
        pos += n;
    }
    return true;
}
