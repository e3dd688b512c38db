#pragma once

#include <QtGlobal>
#include <limits>
#include <memory>
#include <vector>

// Row starts in pages: a flood adds millions of rows, and growing never copies the ones held
// nor allocates per row. Each page holds its starts less an offset of its own, so that an edit
// moves every start after it by changing one offset a page. Pages need not be full: rows added
// or taken away inside the text move only the rest of their page. Appends leave a little room
// in each page, so that the rows an edit adds seldom need a new page.
//
// A start is held in 32 bits, as its distance from the page's offset: half the memory of a
// full position, and a hex flood adds a row for every dozen bytes or so. Rows are seldom longer
// than a few hundred bytes, so a page of them spans far less than 4 GiB; where one would span
// more (an edit that moves part of a page that far, rows that long), a new page starts.
class RowStarts
{
public:
    // 2 MiB a page, backed by huge pages where the system has them.
    static constexpr int kPageBits = 19;
    static constexpr size_t kPageSize = size_t(1) << kPageBits;

    // Pages of fewer starts are for tests, to cross page ends with a few rows.
    explicit RowStarts(size_t pageCapacity = kPageSize);

    size_t size() const { return m_size; }
    qint64 operator[](size_t i) const
    {
        const Page &p = m_pages[pageOf(i)];
        return qint64(p.starts[i - p.first]) + p.offset;
    }
    qint64 back() const
    {
        const Page &p = m_pages.back();
        return qint64(p.starts[p.count - 1]) + p.offset;
    }
    // v comes after every start held.
    void push_back(qint64 v)
    {
        if (m_pages.empty() || m_pages.back().count >= m_fill || !fits(m_pages.back(), v))
            addPage(m_pages.size(), m_size, v);
        Page &p = m_pages.back();
        p.starts[p.count++] = Stored(v - p.offset);
        ++m_size;
    }
    // Keeps the first n starts, n no more than held.
    void truncate(size_t n);
    // Replaces the starts [from, to) with n values, in order, and moves those after by delta.
    void replace(size_t from, size_t to, const qint64 *values, size_t n, qint64 delta);
    // Room for the next replace() with these arguments, so that it allocates nothing. Throws
    // std::bad_alloc and changes nothing when memory runs out.
    void reserve(size_t to, const qint64 *values, size_t n, qint64 delta);
    // First index in [from, size) whose start is above pos.
    size_t upperBound(qint64 pos, size_t from = 0) const;
    // Pages taken from the system so far, and those taken ahead for the next replace(); for
    // tests.
    size_t pagesAllocated() const { return m_allocated; }
    size_t sparePages() const { return m_spare.size(); }

private:
    using Stored = quint32;
    static constexpr qint64 kMaxStored = qint64(std::numeric_limits<Stored>::max());

    struct FreePage
    {
        bool huge = true;
        void operator()(Stored *page) const;
    };
    struct Page
    {
        std::unique_ptr<Stored[], FreePage> starts;
        // Index of the page's first start, and what its stored starts are less.
        size_t first;
        qint64 offset;
        size_t count;
    };

    static bool fits(const Page &p, qint64 v) { return quint64(v - p.offset) <= quint64(kMaxStored); }

    size_t pageOf(size_t i) const
    {
        // Pages as appends fill them give the page at once.
        const size_t guess = i / m_fill;
        if (guess < m_pages.size() && i - m_pages[guess].first < m_pages[guess].count)
            return guess;
        return findPage(i);
    }
    size_t findPage(size_t i) const;
    std::unique_ptr<Stored[], FreePage> newPage();
    void addPage(size_t at, size_t first, qint64 offset);
    // Splits the page at index k of it: the starts from k on go to a page of their own.
    void split(size_t page, size_t k);
    // Puts values at the end of page p and of as many new pages after it as they need.
    void fill(size_t p, const qint64 *values, size_t n);
    void renumber(size_t fromPage);
    void move(size_t from, qint64 delta);
    // Whether the starts of page before k, or from k on, still fit it moved by delta.
    static bool lowSideFits(const Page &page, size_t k, qint64 delta);
    static bool highSideFits(const Page &page, size_t k, qint64 delta);
    void insert(size_t at, const qint64 *values, size_t n);
    void erase(size_t from, size_t to);
    void mergeAround(size_t page);

    std::vector<Page> m_pages;
    // Pages taken ahead by reserve(), for the next pages added.
    std::vector<std::unique_ptr<Stored[], FreePage>> m_spare;
    size_t m_size = 0;
    size_t m_capacity;
    // Where appends start a new page.
    size_t m_fill;
    size_t m_allocated = 0;
};
