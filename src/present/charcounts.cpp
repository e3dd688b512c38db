#include "present/charcounts.h"

#include "present/gbk.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The length of the character at pos when it is a double-byte one, else 1; 0 for a lead byte
// that ends the text.
int charLength(const TextStore &store, qint64 pos)
{
    const uchar c = store.at(pos);
    if (!Gbk::isLead(c))
        return 1;
    if (pos + 1 == store.size())
        return 0;
    const int index = gbkPairIndex(c, store.at(pos + 1));
    return index >= 0 && gbkPairChar(index) ? 2 : 1;
}

// How many of the bytes at b, of which n are there to read, are below 80h before the first
// that is not: up to sixteen at once, or eight without SSE2.
inline int lowBytes(const uchar *b, qint64 n)
{
#if defined(__SSE2__)
    if (n >= 16) {
        const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b)));
        return high ? std::countr_zero(unsigned(high)) : 16;
    }
#endif
    if (n >= 8 && std::endian::native == std::endian::little) {
        quint64 eight;
        std::memcpy(&eight, b, 8);
        const quint64 high = eight & 0x8080808080808080ULL;
        return high ? std::countr_zero(high) >> 3 : 8;
    }
    return b[0] < 0x80 ? 1 : 0;
}

} // namespace

qint64 CharCounts::scan(const TextStore &store, qint64 from, qint64 to, qint64 *wides)
{
    qint64 pos = from;
    while (pos < to) {
        qint64 runEnd = 0;
        const char *run = store.plainRun(pos, &runEnd);
        if (!run) {
            // Hex text: one byte each.
            pos = std::min(runEnd, to);
            continue;
        }
        // Within the run the bytes are read in place; a pair across its end goes the slow way.
        const auto *bytes = reinterpret_cast<const uchar *>(run) - pos;
        const qint64 stop = std::min(runEnd, to);
        const char16_t *pairs = gbkPairChars();
        qint64 found = 0;
        while (pos < stop) {
            // Bytes below 80h sixteen (or eight) at a time, up to the first that is not.
            if (const int below = lowBytes(bytes + pos, stop - pos); below > 0) {
                pos += below;
                continue;
            }
            // Then the bytes from 80h on, a character at a time, while they last.
            for (uchar c = bytes[pos]; c >= 0x80; c = bytes[pos]) {
                if (!Gbk::isLead(c)) {
                    ++pos;
                } else if (pos + 1 < runEnd) {
                    // A branch rather than a sum: the next byte's position then waits for no
                    // table lookup, and in text the guess that a pair is a character holds.
                    const int index = gbkPairIndex(c, bytes[pos + 1]);
                    if (index >= 0 && pairs[index]) [[likely]] {
                        ++found;
                        pos += 2;
                    } else {
                        ++pos;
                    }
                } else {
                    const int len = charLength(store, pos);
                    if (len == 0) {
                        *wides += found;
                        return pos;
                    }
                    found += len - 1;
                    pos += len;
                }
                if (pos >= stop)
                    break;
            }
        }
        *wides += found;
    }
    return pos;
}

void CharCounts::clear()
{
    PositionIndex<Chunk> chunks;
    chunks.push_back(Chunk {0, 0});
    m_chunks = std::move(chunks);
    m_end = 0;
    m_endWides = 0;
}

void CharCounts::scanTo(const TextStore &store, qint64 to)
{
    while (m_end < to) {
        const qint64 room = m_chunks.back().start + kChunk - m_end;
        if (room <= 0) {
            m_chunks.push_back({m_end, m_endWides});
            continue;
        }
        const qint64 end = scan(store, m_end, std::min(to, m_end + room), &m_endWides);
        if (end == m_end)
            break; // a lead byte at the end of the text
        m_end = end;
    }
}

void CharCounts::appended(
    const TextStore &store, qint64 from, const std::vector<RowIndex::Counted> &met)
{
    if (from <= m_end && !met.empty()) {
        // The double-byte characters before from: those counted, less those from there on.
        qint64 tail = 0;
        scan(store, from, m_end, &tail);
        const qint64 before = m_endWides - tail;
        for (const RowIndex::Counted &c : met) {
            if (c.pos <= m_end)
                continue;
            if (c.pos - m_end > kChunk / 2) {
                // Far apart: counted the usual way, so that chunks keep their size.
                scanTo(store, c.pos);
                continue;
            }
            if (m_end - m_chunks.back().start >= kChunk)
                m_chunks.push_back({m_end, m_endWides});
            m_end = c.pos;
            m_endWides = before + c.wides;
        }
    }
    scanTo(store, store.size());
}

void CharCounts::edited(const TextStore &store, qint64 pos, qint64 removed, qint64 inserted)
{
    const qint64 delta = inserted - removed;
    // The character before the edit may join what follows it; those before it stay.
    auto byStart = [](qint64 p, const Chunk &c) { return p < c.start; };
    const size_t from = m_chunks.upperBound(std::max<qint64>(0, pos - 1), byStart);
    // Room for every boundary the edit can make, up to the end of the text: past here nothing
    // allocates, so that a failure leaves the counts as they were.
    const auto most = size_t((store.size() - m_chunks[from - 1].start) / kChunk + 2);
    m_chunks.reserve(most);
    // Boundaries past the edit, moved, and the end of what was counted: once the new count
    // meets one of them, the text from there on reads as before and its counts only move.
    const size_t past = m_chunks.upperBound(
        pos + removed, [](qint64 p, const Chunk &c) { return p <= c.start; }, from);
    // The new boundaries up to there, counted from the last one kept.
    std::vector<Chunk> fresh;
    qint64 chunkStart = m_chunks[from - 1].start;
    qint64 end = chunkStart;
    qint64 wides = m_chunks[from - 1].wides;
    auto scanUntil = [&](qint64 to) {
        while (end < to) {
            const qint64 room = chunkStart + kChunk - end;
            if (room <= 0) {
                fresh.push_back({end, wides});
                chunkStart = end;
                continue;
            }
            const qint64 next = scan(store, end, std::min(to, end + room), &wides);
            if (next == end)
                break; // a lead byte at the end of the text
            end = next;
        }
    };
    const bool endPast = m_end >= pos + removed;
    for (size_t k = past; k < m_chunks.size() + (endPast ? 1 : 0); ++k) {
        const Chunk old = k < m_chunks.size() ? m_chunks[k] : Chunk {m_end, m_endWides};
        scanUntil(old.start + delta);
        if (end != old.start + delta)
            continue;
        // Met: the boundaries from k on stay, moved; those the new count passed give way to
        // the new ones. The table changes in place, without a copy of what follows.
        const qint64 dw = wides - old.wides;
        m_chunks.move(k, Chunk {delta, dw});
        m_end += delta;
        m_endWides += dw;
        const size_t passed = std::min(k, m_chunks.size()) - from;
        const size_t reused = std::min(passed, fresh.size());
        for (size_t i = 0; i < reused; ++i)
            m_chunks.set(from + i, fresh[i]);
        if (passed > reused)
            m_chunks.erase(from + reused, from + passed);
        else
            m_chunks.insert(from + reused, fresh.begin() + qsizetype(reused), fresh.end());
        scanTo(store, store.size());
        return;
    }
    m_chunks.truncate(from);
    m_chunks.insert(m_chunks.size(), fresh.begin(), fresh.end());
    m_end = end;
    m_endWides = wides;
    scanTo(store, store.size());
}

qint64 CharCounts::charsBefore(const TextStore &store, qint64 pos) const
{
    pos = std::clamp<qint64>(pos, 0, store.size());
    if (pos >= m_end)
        return m_end - m_endWides + (pos - m_end);
    auto byStart = [](qint64 p, const Chunk &c) { return p < c.start; };
    const Chunk c = m_chunks[m_chunks.upperBound(pos, byStart) - 1];
    qint64 wides = c.wides;
    scan(store, c.start, pos, &wides);
    return pos - wides;
}

qint64 CharCounts::position(const TextStore &store, qint64 chars) const
{
    chars = std::max<qint64>(0, chars);
    if (chars >= m_end - m_endWides)
        return std::min(store.size(), m_end + (chars - (m_end - m_endWides)));
    auto byChars = [](qint64 n, const Chunk &c) { return n < c.chars(); };
    const Chunk c = m_chunks[m_chunks.upperBound(chars, byChars) - 1];
    qint64 pos = c.start;
    for (qint64 n = c.chars(); n < chars && pos < store.size(); ++n)
        pos += std::max(1, charLength(store, pos));
    return pos;
}

QString CharCounts::text(const TextStore &store, qint64 from, qint64 to)
{
    QString out;
    out.reserve(to - from);
    for (qint64 pos = from; pos < to;) {
        const uchar c = store.at(pos);
        const int len = std::max(1, charLength(store, pos));
        if (len == 2)
            out.append(QChar(gbkPairChar(gbkPairIndex(c, store.at(pos + 1)))));
        else
            out.append(c < 0x80 ? QChar(c) : QChar(gbkSingleChar(c)));
        pos += len;
    }
    return out;
}

CharCounts::Mark CharCounts::mark() const
{
    return {m_chunks.size(), m_end, m_endWides};
}

void CharCounts::rollback(const Mark &mark) noexcept
{
    m_chunks.truncate(mark.chunks);
    m_end = mark.end;
    m_endWides = mark.endWides;
}
