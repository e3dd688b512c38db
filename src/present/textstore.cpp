#include "present/textstore.h"

#include "io/largebytes.h"
#include "io/memorybudget.h"
#include "present/hexcodec.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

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

BlockBytes::Block BlockBytes::newBlock(bool hugePages)
{
    static_assert(size_t(kBlockSize) == kHugeBlockSize);
    // Text stops before the system runs out, not when it has.
    if (allocationFailing || !MemoryBudget::fits(kBlockSize, MemoryBudget::kFloor))
        throw std::bad_alloc();
    return Block(static_cast<char *>(allocateHugeBlock(hugePages)), FreeBlock());
}

void BlockBytes::resize(qint64 size, bool hugePages)
{
    const auto blocks = size_t((size + kBlockMask) >> kBlockBits);
    while (m_blocks.size() < blocks)
        m_blocks.push_back(newBlock(hugePages));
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

void BlockBytes::append(QByteArrayView bytes, bool hugePages)
{
    const qint64 pos = m_size;
    resize(m_size + bytes.size(), hugePages);
    write(pos, bytes);
}

void BlockBytes::clear()
{
    m_blocks.clear();
    m_blocks.shrink_to_fit();
    m_size = 0;
}

QByteArray BlockBytes::bytes(qint64 pos, qint64 count) const
{
    QByteArray out = LargeBytes(count);
    copyTo(out.data(), pos, count);
    return out;
}

void BlockBytes::copyTo(char *dst, qint64 pos, qint64 count) const
{
    while (count > 0) {
        const qint64 n = std::min(count, kBlockSize - (pos & kBlockMask));
        std::memcpy(dst, ptr(pos), size_t(n));
        dst += n;
        pos += n;
        count -= n;
    }
}

void BlockBytes::appendPieces(BytePieces &out, qint64 pos, qint64 count) const
{
    while (count > 0) {
        const qint64 n = std::min(count, kBlockSize - (pos & kBlockMask));
        out.emplace_back(m_blocks[size_t(pos >> kBlockBits)], ptr(pos), n);
        pos += n;
        count -= n;
    }
}

size_t TextStore::find(qint64 pos) const
{
    const auto it = std::upper_bound(m_segments.begin(), m_segments.end(), pos,
        [](qint64 p, const Segment &s) { return p < s.start; });
    return it == m_segments.begin() ? 0 : size_t(it - m_segments.begin()) - 1;
}

const char *TextStore::plainRun(qint64 pos, qint64 *end) const
{
    const Segment *s = &m_segments[m_hint];
    if (pos < s->start || pos >= s->end)
        s = &m_segments[m_hint = find(pos)];
    if (s->hex) {
        *end = s->end;
        return nullptr;
    }
    const qint64 raw = s->raw + (pos - s->start);
    const qint64 blockEnd = (raw | BlockBytes::kBlockMask) + 1;
    *end = std::min(s->end, pos + (blockEnd - raw));
    return m_raw.data(raw);
}

void TextStore::append(QByteArrayView bytes, bool hugePages)
{
    appendRun(bytes, false, hugePages);
}

void TextStore::appendHex(QByteArrayView bytes, bool hugePages)
{
    appendRun(bytes, true, hugePages);
}

void TextStore::appendRun(QByteArrayView bytes, bool hex, bool hugePages)
{
    if (bytes.isEmpty())
        return;
    // Room for a new run first and then the bytes: whatever fails leaves the text as it was.
    reserveSegments(1);
    const qint64 raw = m_raw.size();
    m_raw.append(bytes, hugePages);
    const Segment &last = m_segments.back();
    // The last run goes on when it reads the bytes just before these, in the same form, and
    // (hex) ends with a whole byte's text.
    const bool goesOn = last.hex == hex && last.rawEnd() == raw
        && (!hex || (last.phase + last.end - last.start) % 3 == 0);
    if (!goesOn) {
        if (last.start == last.end)
            m_segments.pop_back();
        m_segments.push_back({m_size, m_size, raw, hex, 0});
    }
    m_size += (hex ? 3 : 1) * bytes.size();
    m_segments.back().end = m_size;
}

size_t TextStore::split(qint64 pos)
{
    if (pos >= m_size)
        return m_segments.size();
    const size_t k = find(pos);
    Segment right = m_segments[k];
    if (right.start == pos)
        return k;
    const qint64 into = pos - right.start;
    right.start = pos;
    if (right.hex) {
        right.raw += (right.phase + into) / 3;
        right.phase = quint8((right.phase + into) % 3);
    } else {
        right.raw += into;
    }
    m_segments[k].end = pos;
    m_segments.insert(m_segments.begin() + qsizetype(k) + 1, right);
    return k + 1;
}

void TextStore::shift(size_t from, qint64 delta)
{
    for (size_t i = from; i < m_segments.size(); ++i) {
        m_segments[i].start += delta;
        m_segments[i].end += delta;
    }
}

TextStore::Edit TextStore::replace(qint64 pos, qint64 removed, QByteArrayView bytes)
{
    pos = std::clamp<qint64>(pos, 0, m_size);
    removed = std::clamp<qint64>(removed, 0, m_size - pos);
    const qint64 n = bytes.size();
    Edit e;
    e.size = m_size;
    e.rawSize = m_raw.size();
    e.unused = m_unused;
    e.delta = n - removed;
    if (pos == 0 && removed == m_size && m_size > 0) {
        // All of the text: the new one is made beside the old, which the edit keeps until
        // it is done with.
        e.whole = true;
        std::vector<Segment> segments(1, Segment {0, 0, 0, false, 0});
        segments.reserve(4);
        BlockBytes raw;
        raw.append(bytes, n >= kHugeFrom);
        segments.back().end = n;
        e.oldRaw = std::exchange(m_raw, std::move(raw));
        e.oldSegments = std::exchange(m_segments, std::move(segments));
        m_size = n;
        m_unused = 0;
        m_hint = 0;
        return e;
    }
    if (removed == 0 && n == 0)
        return e;
    // Room first: two runs split at the ends, one new run, the runs taken out kept for a
    // revert, and the bytes themselves after everything else.
    reserveSegments(3);
    if (removed > 0)
        e.removed.reserve(find(pos + removed - 1) - find(pos) + 1);
    const qint64 raw = m_raw.size();
    m_raw.append(bytes, n >= kHugeFrom);

    // Nothing below allocates.
    const size_t first = split(pos);
    const size_t last = removed > 0 ? split(pos + removed) : first;
    e.at = first;
    e.removed.assign(m_segments.begin() + qsizetype(first), m_segments.begin() + qsizetype(last));
    for (const Segment &s : e.removed)
        m_unused += s.rawEnd() - s.raw;
    m_segments.erase(m_segments.begin() + qsizetype(first), m_segments.begin() + qsizetype(last));
    if (n > 0) {
        Segment *prev = first > 0 ? &m_segments[first - 1] : nullptr;
        // Keys typed one after another extend the run the previous key made.
        if (prev && !prev->hex && prev->rawEnd() == raw && prev->end == pos) {
            e.before = *prev;
            e.hadBefore = true;
            prev->end += n;
        } else {
            m_segments.insert(
                m_segments.begin() + qsizetype(first), Segment {pos, pos + n, raw, false, 0});
            e.added = true;
        }
    }
    shift(first + (e.added ? 1 : 0), e.delta);
    m_size += e.delta;
    m_hint = 0;
    return e;
}

void TextStore::revert(Edit &e) noexcept
{
    if (e.whole) {
        m_raw = std::move(e.oldRaw);
        m_segments = std::move(e.oldSegments);
    } else if (e.size != m_size || e.rawSize != m_raw.size() || !e.removed.empty()) {
        const size_t at = e.at;
        shift(at + (e.added ? 1 : 0), -e.delta);
        if (e.added)
            m_segments.erase(m_segments.begin() + qsizetype(at));
        if (e.hadBefore)
            m_segments[at - 1] = e.before;
        // Within the room reserved for the edit.
        m_segments.insert(m_segments.begin() + qsizetype(at), e.removed.begin(), e.removed.end());
        m_raw.truncate(e.rawSize);
    }
    m_size = e.size;
    m_unused = e.unused;
    m_hint = 0;
}

void TextStore::tidy() noexcept
{
    constexpr qint64 kKeepUnused = qint64(4) << 20;
    if (m_unused <= kKeepUnused || m_unused <= m_raw.size() - m_unused)
        return;
    try {
        compact();
    } catch (const std::bad_alloc &) {
        // The unused bytes stay until memory allows.
    }
}

void TextStore::compact()
{
    // The text copied to fresh blocks first: a failure leaves the runs as they were.
    BlockBytes fresh;
    std::vector<qint64> raws;
    raws.reserve(m_segments.size());
    constexpr qint64 kSlice = qint64(1) << 20;
    for (const Segment &s : m_segments) {
        const qint64 from = s.raw;
        const qint64 to = s.rawEnd();
        raws.push_back(fresh.size());
        for (qint64 p = from; p < to; p += kSlice)
            fresh.append(m_raw.bytes(p, std::min(kSlice, to - p)));
    }
    for (size_t i = 0; i < m_segments.size(); ++i)
        m_segments[i].raw = raws[i];
    m_raw = std::move(fresh);
    m_unused = 0;
}

void TextStore::reserveSegments(size_t more)
{
    if (m_segments.size() + more > m_segments.capacity())
        m_segments.reserve(std::max(2 * m_segments.size(), m_segments.size() + more));
}

TextStore::Mark TextStore::mark() const
{
    return {m_size, m_raw.size(), m_segments.size(), m_segments.back()};
}

void TextStore::rollback(const Mark &mark)
{
    // An append adds at most one run, or puts a new one in place of an empty last run, and
    // writes its bytes at the end of the raw bytes: all of that is undone here without
    // allocating.
    m_segments.resize(mark.segments, mark.last);
    m_segments.back() = mark.last;
    m_raw.truncate(mark.rawSize);
    m_size = mark.size;
    m_hint = 0;
}

void TextStore::clear()
{
    m_raw.clear();
    m_segments.assign(1, Segment {0, 0, 0, false, 0});
    m_hint = 0;
    m_size = 0;
    m_unused = 0;
}

QByteArray TextStore::bytes(qint64 pos, qint64 count) const
{
    // Filled in place: a send area's text may be many MiB.
    QByteArray out = LargeBytes(count);
    out.truncate(0);
    const qint64 end = pos + count;
    for (size_t i = find(pos); pos < end; ++i) {
        const Segment &s = m_segments[i];
        const qint64 stop = std::min(end, s.end);
        if (!s.hex) {
            const qint64 at = out.size();
            out.resize(at + stop - pos);
            m_raw.copyTo(out.data() + at, s.raw + (pos - s.start), stop - pos);
        } else {
            // Whole groups from the one holding pos, then cut to the range.
            const qint64 into = pos - s.start + s.phase;
            const qint64 first = into / 3;
            const qint64 last = (stop - s.start + s.phase + 2) / 3;
            QByteArray hex;
            ByteToHexText(hex, m_raw.bytes(s.raw + first, last - first));
            out.append(hex.constData() + (into - 3 * first), stop - pos);
        }
        pos = stop;
    }
    return out;
}

BytePieces TextStore::pieces() const
{
    BytePieces out;
    for (const Segment &s : m_segments) {
        if (s.hex)
            out.emplace_back(bytes(s.start, s.end - s.start));
        else
            m_raw.appendPieces(out, s.raw, s.end - s.start);
    }
    return out;
}

bool TextStore::equals(QByteArrayView bytes) const
{
    if (bytes.size() != m_size)
        return false;
    // A slice at a time: the text may be hundreds of MiB.
    constexpr qint64 kSlice = qint64(1) << 20;
    for (qint64 p = 0; p < m_size; p += kSlice) {
        const qint64 n = std::min(kSlice, m_size - p);
        if (this->bytes(p, n) != bytes.sliced(p, n))
            return false;
    }
    return true;
}
