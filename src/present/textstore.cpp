#include "present/textstore.h"

#include "present/hexcodec.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>

void *allocateHugeBlock()
{
    const size_t size = kHugeBlockSize;
    void *mapped
        = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const auto begin = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (begin + size - 1) & ~uintptr_t(size - 1);
    if (aligned > begin)
        munmap(mapped, aligned - begin);
    if (begin + 2 * size > aligned + size)
        munmap(reinterpret_cast<void *>(aligned + size), begin + 2 * size - aligned - size);
    auto *block = reinterpret_cast<void *>(aligned);
    madvise(block, size, MADV_HUGEPAGE);
    return block;
}

void freeHugeBlock(void *block)
{
    munmap(block, kHugeBlockSize);
}

void BlockBytes::FreeBlock::operator()(char *block) const
{
    freeHugeBlock(block);
}

namespace {
std::atomic<bool> allocationFailing {false};
}

void BlockBytes::setAllocationFailing(bool failing)
{
    allocationFailing = failing;
}

BlockBytes::Block BlockBytes::newBlock()
{
    static_assert(size_t(kBlockSize) == kHugeBlockSize);
    if (allocationFailing)
        throw std::bad_alloc();
    return Block(static_cast<char *>(allocateHugeBlock()));
}

void BlockBytes::resize(qint64 size)
{
    const auto blocks = size_t((size + kBlockMask) >> kBlockBits);
    while (m_blocks.size() < blocks)
        m_blocks.push_back(newBlock());
    // Blocks past the end go at once, so clearing a full view gives its memory back.
    m_blocks.resize(blocks);
    m_size = size;
}

void BlockBytes::write(qint64 pos, QByteArrayView bytes)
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

void BlockBytes::move(qint64 to, qint64 from, qint64 count)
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

void BlockBytes::append(QByteArrayView bytes)
{
    const qint64 pos = m_size;
    resize(m_size + bytes.size());
    write(pos, bytes);
}

void BlockBytes::insert(qint64 pos, QByteArrayView bytes)
{
    const qint64 tail = m_size - pos;
    resize(m_size + bytes.size());
    move(pos + bytes.size(), pos, tail);
    write(pos, bytes);
}

void BlockBytes::remove(qint64 pos, qint64 count)
{
    move(pos, pos + count, m_size - pos - count);
    resize(m_size - count);
}

void BlockBytes::clear()
{
    m_blocks.clear();
    m_blocks.shrink_to_fit();
    m_size = 0;
}

QByteArray BlockBytes::bytes(qint64 pos, qint64 count) const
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

bool BlockBytes::equals(QByteArrayView bytes) const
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

size_t TextStore::find(qint64 pos) const
{
    const auto it = std::upper_bound(m_segments.begin(), m_segments.end(), pos,
        [](qint64 p, const Segment &s) { return p < s.start; });
    return it == m_segments.begin() ? 0 : size_t(it - m_segments.begin()) - 1;
}

void TextStore::append(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    // Room for the segment first and then the bytes: whatever fails leaves the text as it was.
    reserveSegment();
    m_raw.append(bytes);
    if (m_segments.back().hex)
        m_segments.push_back({m_size, m_size, m_raw.size() - bytes.size(), false});
    m_size += bytes.size();
    m_segments.back().end = m_size;
}

void TextStore::appendHex(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    reserveSegment();
    m_raw.append(bytes);
    if (!m_segments.back().hex) {
        if (m_segments.back().start == m_segments.back().end)
            m_segments.pop_back();
        m_segments.push_back({m_size, m_size, m_raw.size() - bytes.size(), true});
    }
    m_size += 3 * bytes.size();
    m_segments.back().end = m_size;
}

void TextStore::flatten()
{
    if (m_segments.size() == 1 && !m_segments[0].hex)
        return;
    BlockBytes flat;
    constexpr qint64 kSlice = 3 << 16;
    for (qint64 pos = 0; pos < m_size; pos += kSlice)
        flat.append(bytes(pos, std::min(kSlice, m_size - pos)));
    m_raw = std::move(flat);
    m_segments.assign(1, Segment {0, m_size, 0, false});
    m_hint = 0;
}

void TextStore::insert(qint64 pos, QByteArrayView bytes)
{
    flatten();
    m_raw.insert(pos, bytes);
    m_size += bytes.size();
    m_segments[0].end = m_size;
}

void TextStore::remove(qint64 pos, qint64 count)
{
    flatten();
    m_raw.remove(pos, count);
    m_size -= count;
    m_segments[0].end = m_size;
}

void TextStore::reserveSegment()
{
    if (m_segments.size() == m_segments.capacity())
        m_segments.reserve(2 * m_segments.size());
}

void TextStore::truncate(qint64 size)
{
    while (m_segments.size() > 1 && m_segments.back().start >= size)
        m_segments.pop_back();
    Segment &last = m_segments.back();
    last.end = size;
    m_raw.truncate(last.raw + (last.hex ? (size - last.start) / 3 : size - last.start));
    m_size = size;
    m_hint = 0;
}

void TextStore::clear()
{
    m_raw.clear();
    m_segments.assign(1, Segment {0, 0, 0, false});
    m_hint = 0;
    m_size = 0;
}

QByteArray TextStore::bytes(qint64 pos, qint64 count) const
{
    QByteArray out;
    out.reserve(count);
    const qint64 end = pos + count;
    for (size_t i = find(pos); pos < end; ++i) {
        const Segment &s = m_segments[i];
        const qint64 stop = std::min(end, s.end);
        if (!s.hex) {
            out += m_raw.bytes(s.raw + (pos - s.start), stop - pos);
        } else {
            // Whole groups from the one holding pos, then cut to the range.
            const qint64 first = (pos - s.start) / 3;
            const qint64 last = (stop - s.start + 2) / 3;
            QByteArray hex;
            AppendHexText(hex, m_raw.bytes(s.raw + first, last - first));
            const qint64 skip = pos - s.start - 3 * first;
            out.append(hex.constData() + skip, stop - pos);
        }
        pos = stop;
    }
    return out;
}

bool TextStore::equals(QByteArrayView bytes) const
{
    return bytes.size() == m_size && this->bytes(0, m_size) == bytes;
}
