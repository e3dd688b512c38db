#pragma once

#include "present/textstore.h"

#include <QFont>
#include <QFontMetrics>
#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

// One drawn unit of the text: a one-byte character, a GBK double-byte character, a line break
// (CR LF or a lone LF) or a byte at the very end whose meaning the next byte decides.
struct TextUnit
{
    enum Kind : quint8 { Glyph, Space, Wide, Break, Pending };
    int len;
    int advance;
    char16_t ch;
    Kind kind;
};

// What each byte or byte pair draws as, from the GBK decoder, built once.
char16_t gbkSingleChar(uchar byte);
// Index of a lead and trail byte pair, or -1 when the trail byte cannot follow a lead byte.
inline int gbkPairIndex(uchar lead, uchar trail)
{
    return (trail >= 0x40 && trail <= 0xFE) ? (lead - 0x81) * 191 + (trail - 0x40) : -1;
}
// The character of a pair, or 0 when the pair is not one character.
char16_t gbkPairChar(int index);

// Advances of every unit in the view's font, measured once per distinct character.
class TextMetrics
{
public:
    explicit TextMetrics(const QFont &font);

    int lineHeight = 1;
    int ascent = 0;
    int space = 1;
    int single[256] = {};
    // Both hex digits of a byte, as the hex display draws them.
    int hexPair[256] = {};

    int wide(int index) const
    {
        const quint8 cached = m_wide[size_t(index)];
        return cached ? cached : measureWide(index);
    }

private:
    int measureWide(int index) const;
    QFontMetrics m_fm;
    mutable std::vector<quint8> m_wide;
};

inline TextUnit unitAt(const TextStore &store, qint64 pos, const TextMetrics &m)
{
    const uchar c = store.at(pos);
    if (c >= 0x20 && c < 0x7F)
        return {1, m.single[c], char16_t(c), c == ' ' ? TextUnit::Space : TextUnit::Glyph};
    if (c == '\n')
        return {1, 0, 0, TextUnit::Break};
    const bool last = pos + 1 == store.size();
    if (c == '\r') {
        if (last)
            return {1, 0, 0, TextUnit::Pending};
        if (store.at(pos + 1) == '\n')
            return {2, 0, 0, TextUnit::Break};
    } else if (c >= 0x81 && c <= 0xFE) {
        if (last)
            return {1, 0, 0, TextUnit::Pending};
        const int index = gbkPairIndex(c, store.at(pos + 1));
        if (index >= 0) {
            if (const char16_t ch = gbkPairChar(index))
                return {2, m.wide(index), ch, TextUnit::Wide};
        }
    }
    return {1, m.single[c], gbkSingleChar(c), TextUnit::Glyph};
}

// Row starts in pages: a flood adds millions of rows, and growing never copies the ones held
// nor allocates per row. Each page holds its starts less an offset of its own, so that an edit
// moves every start after it by changing one offset a page. Pages need not be full: rows added
// or taken away inside the text move only the rest of their page. Appends leave a little room
// in each page, so that the rows an edit adds seldom need a new page.
class RowStarts
{
public:
    // 2 MiB a page, backed by huge pages where the system has them.
    static constexpr int kPageBits = 18;
    static constexpr size_t kPageSize = size_t(1) << kPageBits;

    // Pages of fewer starts are for tests, to cross page ends with a few rows.
    explicit RowStarts(size_t pageCapacity = kPageSize);

    size_t size() const { return m_size; }
    qint64 operator[](size_t i) const
    {
        const Page &p = m_pages[pageOf(i)];
        return p.starts[i - p.first] + p.offset;
    }
    qint64 back() const
    {
        const Page &p = m_pages.back();
        return p.starts[p.count - 1] + p.offset;
    }
    void push_back(qint64 v)
    {
        if (m_pages.empty() || m_pages.back().count >= m_fill)
            addPage(m_pages.size(), m_size, m_pages.empty() ? 0 : m_pages.back().offset);
        Page &p = m_pages.back();
        p.starts[p.count++] = v - p.offset;
        ++m_size;
    }
    // Keeps the first n starts, n no more than held.
    void truncate(size_t n);
    // Replaces the starts [from, to) with n values and moves those after by delta.
    void replace(size_t from, size_t to, const qint64 *values, size_t n, qint64 delta);
    // First index in [from, size) whose start is above pos.
    size_t upperBound(qint64 pos, size_t from = 0) const;

private:
    struct FreePage
    {
        bool huge = true;
        void operator()(qint64 *page) const;
    };
    struct Page
    {
        std::unique_ptr<qint64[], FreePage> starts;
        // Index of the page's first start, and what its stored starts are less.
        size_t first;
        qint64 offset;
        size_t count;
    };

    size_t pageOf(size_t i) const
    {
        // Pages as appends fill them give the page at once.
        const size_t guess = i / m_fill;
        if (guess < m_pages.size() && i - m_pages[guess].first < m_pages[guess].count)
            return guess;
        return findPage(i);
    }
    size_t findPage(size_t i) const;
    void addPage(size_t at, size_t first, qint64 offset);
    void renumber(size_t fromPage);
    void move(size_t from, qint64 delta);
    void insert(size_t at, const qint64 *values, size_t n);
    void erase(size_t from, size_t to);
    void mergeAround(size_t page);

    std::vector<Page> m_pages;
    size_t m_size = 0;
    size_t m_capacity;
    // Where appends start a new page.
    size_t m_fill;
};

// Where each wrapped line (row) starts. Lines wrap at the last blank or double-byte character
// that fits, or anywhere in a word wider than the view; blanks at the end of a row hang past
// the edge. Rows depend only on the text from their start, so an append only lays out again
// from the start of the last row, and an edit from two rows before it until the old rows line
// up again. Text that never lines up again (hex of one repeated byte, where an edit puts every
// later row one group out of step) would be laid out to its end on each key: an edit lays out
// only up to a given row and leaves the rest pending, to be finished in slices. While pending,
// rows up to pendingRow() are exact and the old rows after it, moved by the size change, stand
// in for the rest.
class RowIndex
{
public:
    explicit RowIndex(size_t pageCapacity = RowStarts::kPageSize)
        : m_rows(pageCapacity)
    {
        m_rows.push_back(0);
    }
    void setWidth(int width) { m_width = std::max(1, width); }
    int width() const { return m_width; }

    void reset(const TextStore &store, const TextMetrics &m);
    void appended(const TextStore &store, const TextMetrics &m);
    // The hex text of bytes was appended at oldSize; lays out a byte at a time.
    void appendedHex(
        const TextStore &store, const TextMetrics &m, qint64 oldSize, QByteArrayView bytes);
    // Past the edit, stops once a row beyond stopRow is laid out and leaves the rest pending.
    void edited(const TextStore &store, const TextMetrics &m, qint64 pos, qint64 removed,
        qint64 inserted, qint64 stopRow = kAll);
    // Goes on with a pending layout for about the given number of rows; false once none is left.
    bool layoutMore(const TextStore &store, const TextMetrics &m, qint64 rows = kAll);
    bool pending() const { return m_pendingRow >= 0; }
    // The last row whose start is exact while a layout is pending.
    int pendingRow() const { return m_pendingRow; }
    static constexpr qint64 kAll = std::numeric_limits<qint64>::max() / 2;

    int count() const { return int(m_rows.size()); }
    // Forgets the rows from count on, after an append that could not be laid out.
    void truncate(int count) { m_rows.truncate(size_t(count)); }
    qint64 start(int row) const { return m_rows[size_t(row)]; }
    qint64 end(int row, const TextStore &store) const
    {
        return row + 1 < count() ? m_rows[size_t(row) + 1] : store.size();
    }
    int rowOf(qint64 pos) const { return int(m_rows.upperBound(pos)) - 1; }

private:
    struct State
    {
        qint64 rowStart = 0;
        qint64 brk = -1;
        int x = 0;
        int brkX = 0;
        bool breakAfterPrev = false;
    };

    template <typename OnRow>
    qint64 run(const TextStore &store, const TextMetrics &m, State &s, qint64 pos, qint64 stop,
        OnRow &&onRow) const;

    void relayout(const TextStore &store, const TextMetrics &m, int from, qint64 pos,
        qint64 removed, qint64 inserted, qint64 mustPass, qint64 stopRow);

    RowStarts m_rows;
    int m_width = 1;
    int m_pendingRow = -1;
    // A new row lines up with an old one only past this position while a layout is pending.
    qint64 m_pendingPass = 0;
};

// Characters before each position, as the accessibility interfaces count them: a double-byte
// character is one, every other byte one (a line break of CR LF is two). Counts are kept per
// chunk of about kChunk bytes of the text, so a conversion between positions and characters
// scans one chunk whatever the text's size; an append scans what it adds, and an edit the
// chunks it touches and one pass over the chunk table.
class CharCounts
{
public:
    static constexpr qint64 kChunk = 16 * 1024;

    void clear();
    void appended(const TextStore &store) { scanTo(store, store.size()); }
    void edited(const TextStore &store, qint64 pos, qint64 removed, qint64 inserted);

    qint64 count(const TextStore &store) const { return store.size() - m_endWides; }
    // Where counting stopped: the end, or a lead byte at the end that waits for its trail byte.
    qint64 countedEnd() const { return m_end; }
    // Characters before a position on a character boundary.
    qint64 charsBefore(const TextStore &store, qint64 pos) const;
    // The position of the character with this index; the end for the count or more.
    qint64 position(const TextStore &store, qint64 chars) const;
    // The characters between two positions on character boundaries.
    static QString text(const TextStore &store, qint64 from, qint64 to);

private:
    struct Chunk
    {
        // A character boundary, and the double-byte characters before it.
        qint64 start;
        qint64 wides;
        qint64 chars() const { return start - wides; }
    };
    // Double-byte characters that start in [from, to), from a character boundary; returns the
    // first boundary at or past to, or before a lead byte that ends the text, whose meaning
    // the next byte decides.
    static qint64 scan(const TextStore &store, qint64 from, qint64 to, qint64 *wides);
    void scanTo(const TextStore &store, qint64 to);

    std::vector<Chunk> m_chunks {Chunk {0, 0}};
    // What is counted: [0, m_end), with m_endWides double-byte characters.
    qint64 m_end = 0;
    qint64 m_endWides = 0;
};
