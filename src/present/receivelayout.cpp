#include "present/receivelayout.h"

#include <QStringDecoder>
#include <cstring>

void RowStarts::FreePage::operator()(qint64 *page) const
{
    if (huge)
        freeHugeBlock(page);
    else
        delete[] page;
}

RowStarts::RowStarts(size_t pageCapacity)
    : m_capacity(std::clamp<size_t>(pageCapacity, 1, kPageSize))
    , m_fill(m_capacity - m_capacity / 128)
{
    static_assert((sizeof(qint64) << kPageBits) == kHugeBlockSize);
}

void RowStarts::addPage(size_t at, size_t first, qint64 offset)
{
    const bool huge = m_capacity == kPageSize;
    qint64 *starts = huge ? static_cast<qint64 *>(allocateHugeBlock()) : new qint64[m_capacity];
    Page page {std::unique_ptr<qint64[], FreePage>(starts, FreePage {huge}), first, offset, 0};
    m_pages.insert(m_pages.begin() + qsizetype(at), std::move(page));
}

size_t RowStarts::findPage(size_t i) const
{
    const auto after = std::upper_bound(m_pages.begin(), m_pages.end(), i,
        [](size_t index, const Page &p) { return index < p.first; });
    return size_t(after - m_pages.begin()) - 1;
}

void RowStarts::renumber(size_t fromPage)
{
    size_t first = fromPage == 0 ? 0 : m_pages[fromPage - 1].first + m_pages[fromPage - 1].count;
    for (size_t p = fromPage; p < m_pages.size(); ++p) {
        m_pages[p].first = first;
        first += m_pages[p].count;
    }
    m_size = first;
}

void RowStarts::truncate(size_t n)
{
    if (n == 0) {
        m_pages.clear();
        m_size = 0;
        return;
    }
    if (n >= m_size)
        return;
    const size_t p = pageOf(n - 1);
    m_pages[p].count = n - m_pages[p].first;
    // Pages past the end go at once, so clearing a full view gives its memory back.
    m_pages.erase(m_pages.begin() + qsizetype(p + 1), m_pages.end());
    m_size = n;
}

size_t RowStarts::upperBound(qint64 pos, size_t from) const
{
    // The last page that starts at or before pos, then within it: starts only grow.
    const auto after = std::upper_bound(m_pages.begin(), m_pages.end(), pos,
        [](qint64 at, const Page &p) { return at < p.starts[0] + p.offset; });
    if (after == m_pages.begin())
        return from;
    const Page &p = *(after - 1);
    const qint64 *starts = p.starts.get();
    const size_t i = size_t(std::upper_bound(starts, starts + p.count, pos - p.offset) - starts);
    return std::max(from, p.first + i);
}

void RowStarts::move(size_t from, qint64 delta)
{
    if (delta == 0 || from >= m_size)
        return;
    const size_t p = pageOf(from);
    Page &page = m_pages[p];
    // Within the page of from, adjust whichever side of it is smaller.
    const size_t k = from - page.first;
    if (k <= page.count - k) {
        page.offset += delta;
        for (size_t i = 0; i < k; ++i)
            page.starts[i] -= delta;
    } else {
        for (size_t i = k; i < page.count; ++i)
            page.starts[i] += delta;
    }
    for (size_t q = p + 1; q < m_pages.size(); ++q)
        m_pages[q].offset += delta;
}

void RowStarts::insert(size_t at, const qint64 *values, size_t n)
{
    if (n == 0)
        return;
    if (at == m_size) {
        for (size_t i = 0; i < n; ++i)
            push_back(values[i]);
        return;
    }
    size_t p = pageOf(at);
    size_t k = at - m_pages[p].first;
    // At the start of a page, the end of the one before may have room.
    if (k == 0 && p > 0 && m_pages[p - 1].count + n <= m_capacity) {
        --p;
        k = m_pages[p].count;
    }
    Page *page = &m_pages[p];
    if (page->count + n <= m_capacity) {
        qint64 *starts = page->starts.get();
        std::memmove(starts + k + n, starts + k, (page->count - k) * sizeof(qint64));
        for (size_t i = 0; i < n; ++i)
            starts[k + i] = values[i] - page->offset;
        page->count += n;
        renumber(p);
        return;
    }
    // No room: the page's starts from k on go to a page of their own after it, and the values
    // fill this page and as many new ones as they need in between.
    const size_t renumberFrom = p;
    if (k == 0) {
        addPage(p, 0, page->offset);
        page = &m_pages[p];
    } else {
        addPage(p + 1, 0, page->offset);
        page = &m_pages[p];
        Page &rest = m_pages[p + 1];
        rest.count = page->count - k;
        std::memcpy(rest.starts.get(), page->starts.get() + k, rest.count * sizeof(qint64));
        page->count = k;
    }
    size_t i = 0;
    while (i < n) {
        if (page->count == m_capacity) {
            addPage(p + 1, 0, page->offset);
            page = &m_pages[++p];
        }
        const size_t fit = std::min(n - i, m_capacity - page->count);
        for (size_t j = 0; j < fit; ++j)
            page->starts[page->count + j] = values[i + j] - page->offset;
        page->count += fit;
        i += fit;
    }
    renumber(renumberFrom);
}

void RowStarts::erase(size_t from, size_t to)
{
    size_t p = m_pages.size();
    while (to > from) {
        p = pageOf(from);
        Page &page = m_pages[p];
        const size_t k = from - page.first;
        const size_t n = std::min(to - from, page.count - k);
        if (n == page.count) {
            m_pages.erase(m_pages.begin() + qsizetype(p));
        } else {
            qint64 *starts = page.starts.get();
            std::memmove(starts + k, starts + k + n, (page.count - k - n) * sizeof(qint64));
            page.count -= n;
        }
        to -= n;
        renumber(p);
    }
    if (p < m_pages.size())
        mergeAround(p);
    else if (p > 0 && p == m_pages.size())
        mergeAround(p - 1);
}

void RowStarts::mergeAround(size_t p)
{
    // Pages that together fill no more than half of one become one, so that rows taken away
    // here and there do not leave pages mostly empty.
    for (size_t q : {p, p > 0 ? p - 1 : p}) {
        if (q + 1 >= m_pages.size())
            continue;
        Page &page = m_pages[q];
        const Page &next = m_pages[q + 1];
        if (page.count + next.count > m_capacity / 2)
            continue;
        const qint64 shift = next.offset - page.offset;
        for (size_t i = 0; i < next.count; ++i)
            page.starts[page.count + i] = next.starts[i] + shift;
        page.count += next.count;
        m_pages.erase(m_pages.begin() + qsizetype(q + 1));
        renumber(q);
        return;
    }
}

void RowStarts::replace(size_t from, size_t to, const qint64 *values, size_t n, qint64 delta)
{
    move(to, delta);
    const size_t same = std::min(n, to - from);
    for (size_t i = 0; i < same; ++i) {
        Page &page = m_pages[pageOf(from + i)];
        page.starts[from + i - page.first] = values[i] - page.offset;
    }
    if (n > same)
        insert(from + same, values + same, n - same);
    else
        erase(from + same, to);
}

namespace {

constexpr int kPairCount = 126 * 191;

struct GbkTables
{
    char16_t single[256];
    std::vector<char16_t> pair;

    GbkTables()
        : pair(kPairCount, 0)
    {
        QStringDecoder decoder("GBK", QStringDecoder::Flag::Stateless);
        for (int b = 0; b < 256; ++b) {
            if (b < 0x20)
                single[b] = char16_t(0x2400 + b); // control pictures
            else if (b == 0x7F)
                single[b] = char16_t(0x2421);
            else if (b < 0x7F)
                single[b] = char16_t(b);
            else if (b >= 0x81 && b <= 0xFE)
                single[b] = u'\uFFFD'; // a lead byte without its trail byte
            else {
                const char byte = char(b);
                const QString s = decoder.decode(QByteArrayView(&byte, 1));
                single[b] = s.size() == 1 ? s.at(0).unicode() : u'\uFFFD';
            }
        }
        for (int lead = 0x81; lead <= 0xFE; ++lead) {
            for (int trail = 0x40; trail <= 0xFE; ++trail) {
                const char bytes[2] = {char(lead), char(trail)};
                const QString s = decoder.decode(QByteArrayView(bytes, 2));
                if (s.size() == 1)
                    pair[size_t(gbkPairIndex(uchar(lead), uchar(trail)))] = s.at(0).unicode();
            }
        }
    }
};

const GbkTables &tables()
{
    static const GbkTables t;
    return t;
}

int measure(const QFontMetrics &fm, char16_t ch)
{
    return std::clamp(fm.horizontalAdvance(QChar(ch)), 1, 255);
}

} // namespace

char16_t gbkSingleChar(uchar byte)
{
    return tables().single[byte];
}

char16_t gbkPairChar(int index)
{
    return tables().pair[size_t(index)];
}

TextMetrics::TextMetrics(const QFont &font)
    : m_fm(font)
    , m_wide(kPairCount, 0)
{
    lineHeight = std::max(1, m_fm.lineSpacing());
    ascent = m_fm.ascent();
    for (int b = 0; b < 256; ++b)
        single[b] = measure(m_fm, gbkSingleChar(uchar(b)));
    space = single[' '];
    static const char digits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b)
        hexPair[b] = single[uchar(digits[b >> 4])] + single[uchar(digits[b & 15])];
}

int TextMetrics::measureWide(int index) const
{
    const int advance = measure(m_fm, gbkPairChar(index));
    m_wide[size_t(index)] = quint8(advance);
    return advance;
}

template <typename OnRow>
qint64 RowIndex::run(const TextStore &store, const TextMetrics &m, State &s, qint64 pos,
    qint64 stop, OnRow &&onRow) const
{
    const int width = m_width;
    auto newRow = [&](qint64 at, int x) {
        s.rowStart = at;
        s.x = x;
        s.brk = -1;
        return onRow(at);
    };
    while (pos < stop) {
        const TextUnit u = unitAt(store, pos, m);
        if (u.kind == TextUnit::Break) {
            pos += u.len;
            s.breakAfterPrev = false;
            if (!newRow(pos, 0))
                return pos;
            continue;
        }
        if (u.kind == TextUnit::Pending) {
            pos += u.len;
            continue;
        }
        if ((s.breakAfterPrev || u.kind == TextUnit::Wide) && pos > s.rowStart) {
            s.brk = pos;
            s.brkX = s.x;
        }
        if (u.kind == TextUnit::Space) {
            // Blanks hang past the edge, but a row of nothing but blanks must end somewhere.
            if (s.x > 2 * width && pos > s.rowStart && !newRow(pos, 0))
                return pos;
            s.x += u.advance;
            s.breakAfterPrev = true;
            pos += u.len;
            continue;
        }
        if (s.x + u.advance > width && pos > s.rowStart) {
            const bool atBreak = s.brk > s.rowStart;
            if (!newRow(atBreak ? s.brk : pos, atBreak ? s.x - s.brkX : 0))
                return pos;
            if (s.x + u.advance > width && pos > s.rowStart && !newRow(pos, 0))
                return pos;
        }
        s.x += u.advance;
        s.breakAfterPrev = u.kind == TextUnit::Wide;
        pos += u.len;
    }
    return pos;
}

void RowIndex::reset(const TextStore &store, const TextMetrics &m)
{
    m_pendingRow = -1;
    m_rows.truncate(0);
    m_rows.push_back(0);
    State s;
    run(store, m, s, 0, store.size(), [this](qint64 at) {
        m_rows.push_back(at);
        return true;
    });
}

void RowIndex::appended(const TextStore &store, const TextMetrics &m)
{
    // Rows left pending still line up with the old ones or run to the new end: either way
    // the last row is exact afterwards.
    while (layoutMore(store, m)) { }
    State s;
    s.rowStart = m_rows.back();
    run(store, m, s, s.rowStart, store.size(), [this](qint64 at) {
        m_rows.push_back(at);
        return true;
    });
}

void RowIndex::appendedHex(
    const TextStore &store, const TextMetrics &m, qint64 oldSize, QByteArrayView bytes)
{
    while (layoutMore(store, m)) { }
    auto push = [this](qint64 at) {
        m_rows.push_back(at);
        return true;
    };
    State s;
    s.rowStart = m_rows.back();
    // The last row and the first group go the general way: what came before may be anything.
    qint64 pos = run(store, m, s, s.rowStart, std::min(oldSize + 3, store.size()), push);
    if (pos != oldSize + 3) {
        run(store, m, s, pos, store.size(), push);
        return;
    }
    // From here on every group is two digits and a blank, with a break opportunity before it.
    const int width = m_width;
    const int space = m.space;
    const int *pair = m.hexPair;
    const auto *data = reinterpret_cast<const uchar *>(bytes.data());
    const qsizetype n = bytes.size();
    int x = s.x;
    qint64 group = pos;
    for (qsizetype i = 1; i < n; ++i, group += 3) {
        const int w = pair[data[i]];
        if (x + w > width) {
            if (w > width) {
                // A view narrower than one group: let the general way split the digits.
                State rest;
                rest.rowStart = x > 0 ? group : m_rows.back();
                if (x > 0)
                    m_rows.push_back(group);
                run(store, m, rest, rest.rowStart, store.size(), push);
                return;
            }
            if (x > 0) {
                m_rows.push_back(group);
                x = 0;
            }
        }
        x += w + space;
    }
}

void RowIndex::edited(const TextStore &store, const TextMetrics &m, qint64 pos, qint64 removed,
    qint64 inserted, qint64 stopRow)
{
    int from = std::max(0, rowOf(pos) - 2);
    qint64 mustPass = pos + inserted;
    if (pending()) {
        // Rows past the pending one are not known to be right: start no later than it, and
        // line up no earlier than where the pending layout would have.
        from = std::min(from, m_pendingRow);
        const qint64 pass = m_pendingPass + (pos < m_pendingPass ? inserted - removed : 0);
        mustPass = std::max(mustPass, pass);
    }
    relayout(store, m, from, pos, removed, inserted, mustPass, stopRow);
}

bool RowIndex::layoutMore(const TextStore &store, const TextMetrics &m, qint64 rows)
{
    if (!pending())
        return false;
    const int from = m_pendingRow;
    const qint64 start = m_rows[size_t(from)];
    relayout(store, m, from, start, 0, 0, std::max(m_pendingPass, start), from + rows);
    return pending();
}

void RowIndex::relayout(const TextStore &store, const TextMetrics &m, int from, qint64 pos,
    qint64 removed, qint64 inserted, qint64 mustPass, qint64 stopRow)
{
    const qint64 delta = inserted - removed;
    const qint64 editEnd = pos + inserted;
    std::vector<qint64> fresh;
    size_t resume = m_rows.size();
    bool stopped = false;
    State s;
    s.rowStart = m_rows[size_t(from)];
    run(store, m, s, s.rowStart, store.size(), [&](qint64 at) {
        if (at > mustPass) {
            const size_t i = m_rows.upperBound(at - delta - 1, size_t(from) + 1);
            if (i < m_rows.size() && m_rows[i] == at - delta) {
                resume = i;
                return false;
            }
        }
        fresh.push_back(at);
        if (at > editEnd && qint64(from) + qint64(fresh.size()) >= stopRow) {
            // The old rows this one passed are gone; the rest stand in until laid out.
            resume = m_rows.upperBound(at - delta, size_t(from) + 1);
            stopped = true;
            return false;
        }
        return true;
    });
    // The rows before the edit, the new ones, then the old ones moved: a change of offset for
    // each page after the edit, whatever the number of rows after it.
    m_rows.replace(size_t(from) + 1, resume, fresh.data(), fresh.size(), delta);
    // Rows after the last one laid out are only the old ones moved: a later layout that lines
    // up earlier still leaves them to check.
    m_pendingRow = stopped ? from + int(fresh.size()) : -1;
    m_pendingPass = stopped ? std::max(mustPass, fresh.back()) : 0;
}

namespace {

// The length of the character at pos when it is a double-byte one, else 1; 0 for a lead byte
// that ends the text.
int charLength(const TextStore &store, qint64 pos)
{
    const uchar c = store.at(pos);
    if (c < 0x81 || c > 0xFE)
        return 1;
    if (pos + 1 == store.size())
        return 0;
    const int index = gbkPairIndex(c, store.at(pos + 1));
    return index >= 0 && gbkPairChar(index) ? 2 : 1;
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
        while (pos < stop) {
            const uchar c = bytes[pos];
            if (c < 0x81 || c > 0xFE) {
                ++pos;
                continue;
            }
            int len;
            if (pos + 1 < runEnd) {
                const int index = gbkPairIndex(c, bytes[pos + 1]);
                len = index >= 0 && gbkPairChar(index) ? 2 : 1;
            } else {
                len = charLength(store, pos);
                if (len == 0)
                    return pos;
            }
            *wides += len - 1;
            pos += len;
        }
    }
    return pos;
}

void CharCounts::clear()
{
    m_chunks.assign(1, Chunk {0, 0});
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

void CharCounts::edited(const TextStore &store, qint64 pos, qint64 removed, qint64 inserted)
{
    const qint64 delta = inserted - removed;
    // The character before the edit may join what follows it; those before it stay.
    auto byStart = [](qint64 p, const Chunk &c) { return p < c.start; };
    const auto kept
        = std::upper_bound(m_chunks.begin(), m_chunks.end(), std::max<qint64>(0, pos - 1), byStart);
    const size_t from = size_t(kept - m_chunks.begin());
    // Boundaries past the edit, moved, and the end of what was counted: once the new count
    // meets one of them, the text from there on reads as before and its counts only move.
    auto beforeEnd = [](const Chunk &c, qint64 p) { return c.start < p; };
    const size_t past = size_t(
        std::lower_bound(kept, m_chunks.end(), pos + removed, beforeEnd) - m_chunks.begin());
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
        for (size_t i = k; i < m_chunks.size(); ++i)
            m_chunks[i] = {m_chunks[i].start + delta, m_chunks[i].wides + dw};
        m_end += delta;
        m_endWides += dw;
        const auto at = m_chunks.begin() + qsizetype(from);
        const size_t passed = std::min(k, m_chunks.size()) - from;
        const size_t reused = std::min(passed, fresh.size());
        std::copy(fresh.begin(), fresh.begin() + qsizetype(reused), at);
        if (passed > reused)
            m_chunks.erase(at + qsizetype(reused), at + qsizetype(passed));
        else
            m_chunks.insert(at + qsizetype(reused), fresh.begin() + qsizetype(reused), fresh.end());
        scanTo(store, store.size());
        return;
    }
    m_chunks.resize(from);
    m_chunks.insert(m_chunks.end(), fresh.begin(), fresh.end());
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
    const Chunk &c = *(std::upper_bound(m_chunks.begin(), m_chunks.end(), pos, byStart) - 1);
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
    const Chunk &c = *(std::upper_bound(m_chunks.begin(), m_chunks.end(), chars, byChars) - 1);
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
