#include "present/rowstarts.h"

#include "io/largebytes.h"
#include "io/memorybudget.h"

#include <algorithm>
#include <cstring>
#include <new>

void RowStarts::FreePage::operator()(Stored *page) const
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
    static_assert((sizeof(Stored) << kPageBits) == kHugeBlockSize);
}

std::unique_ptr<RowStarts::Stored[], RowStarts::FreePage> RowStarts::newPage()
{
    const bool huge = m_capacity == kPageSize;
    Stored *starts = huge ? static_cast<Stored *>(allocateHugeBlock()) : new Stored[m_capacity];
    ++m_allocated;
    return std::unique_ptr<Stored[], FreePage>(starts, FreePage {huge});
}

void RowStarts::addPage(size_t at, size_t first, qint64 offset)
{
    if (m_pages.size() == m_pages.capacity())
        m_pages.reserve(2 * m_pages.size() + 1);
    auto takePage = [this] {
        if (m_spare.empty())
            return newPage();
        std::unique_ptr<Stored[], FreePage> page = std::move(m_spare.back());
        m_spare.pop_back();
        return page;
    };
    std::unique_ptr<Stored[], FreePage> starts = takePage();
    m_pages.insert(m_pages.begin() + qsizetype(at), Page {std::move(starts), first, offset, 0});
}

void RowStarts::reserve(size_t to, const qint64 *values, size_t n, qint64 delta)
{
    size_t pages = 0;
    // Moving the starts from to on splits their page when neither side of it fits.
    if (delta != 0 && to < m_size) {
        const Page &page = m_pages[pageOf(to)];
        const size_t k = to - page.first;
        if (!lowSideFits(page, k, delta) && !highSideFits(page, k, delta))
            ++pages;
    }
    if (n > 0) {
        // An insert splits one page, and fills as many new ones as the values need: each
        // holds no more than appends put in one, and spans no more than a page can.
        ++pages;
        size_t count = 0;
        qint64 base = 0;
        for (size_t i = 0; i < n; ++i) {
            if (count == 0 || count >= m_fill || quint64(values[i] - base) > quint64(kMaxStored)) {
                ++pages;
                base = values[i];
                count = 0;
            }
            ++count;
        }
    }
    if (m_pages.size() + pages > m_pages.capacity())
        m_pages.reserve(std::max(2 * m_pages.size(), m_pages.size() + pages));
    // Spares are what this edit needs, no more: those an earlier edit took and did not use go
    // back now. New ones count against the memory budget, as an edit's text does.
    if (m_spare.size() > pages)
        m_spare.erase(m_spare.begin() + qsizetype(pages), m_spare.end());
    const size_t more = pages - m_spare.size();
    if (more > 0 && m_capacity == kPageSize
        && !MemoryBudget::fits(qint64(more) * qint64(kHugeBlockSize), MemoryBudget::kFloor))
        throw std::bad_alloc();
    m_spare.reserve(pages);
    while (m_spare.size() < pages)
        m_spare.push_back(newPage());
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
        m_spare.clear();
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
    const Stored *starts = p.starts.get();
    const qint64 at = pos - p.offset;
    const size_t i = at < 0 ? 0
        : at > kMaxStored  ? p.count
                           : size_t(std::upper_bound(starts, starts + p.count, Stored(at)) - starts);
    return std::max(from, p.first + i);
}

bool RowStarts::lowSideFits(const Page &page, size_t k, qint64 delta)
{
    // The starts before k are in order, so the first and the last of them tell.
    return k == 0
        || (qint64(page.starts[0]) - delta >= 0 && qint64(page.starts[k - 1]) - delta <= kMaxStored);
}

bool RowStarts::highSideFits(const Page &page, size_t k, qint64 delta)
{
    return qint64(page.starts[k]) + delta >= 0
        && qint64(page.starts[page.count - 1]) + delta <= kMaxStored;
}

void RowStarts::split(size_t page, size_t k)
{
    addPage(page + 1, 0, m_pages[page].offset);
    Page &head = m_pages[page];
    Page &rest = m_pages[page + 1];
    rest.count = head.count - k;
    std::memcpy(rest.starts.get(), head.starts.get() + k, rest.count * sizeof(Stored));
    head.count = k;
    renumber(page);
}

void RowStarts::move(size_t from, qint64 delta)
{
    if (delta == 0 || from >= m_size)
        return;
    size_t p = pageOf(from);
    Page *page = &m_pages[p];
    // Within the page of from, adjust whichever side of it is smaller and still fits. When
    // neither does, the starts from there on get a page of their own.
    const size_t k = from - page->first;
    const bool lowFits = lowSideFits(*page, k, delta);
    const bool highFits = highSideFits(*page, k, delta);
    if (lowFits && (k <= page->count - k || !highFits)) {
        page->offset += delta;
        for (size_t i = 0; i < k; ++i)
            page->starts[i] = Stored(qint64(page->starts[i]) - delta);
    } else if (highFits) {
        for (size_t i = k; i < page->count; ++i)
            page->starts[i] = Stored(qint64(page->starts[i]) + delta);
    } else {
        split(p, k);
        m_pages[++p].offset += delta;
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
    // The values are in order: the first and the last tell whether they all fit a page.
    auto room = [&](const Page &page) {
        return page.count + n <= m_capacity && fits(page, values[0]) && fits(page, values[n - 1]);
    };
    size_t p = pageOf(at);
    size_t k = at - m_pages[p].first;
    // At the start of a page, the end of the one before may have room.
    if (k == 0 && p > 0 && room(m_pages[p - 1])) {
        --p;
        k = m_pages[p].count;
    }
    Page *page = &m_pages[p];
    if (room(*page)) {
        Stored *starts = page->starts.get();
        std::memmove(starts + k + n, starts + k, (page->count - k) * sizeof(Stored));
        for (size_t i = 0; i < n; ++i)
            starts[k + i] = Stored(values[i] - page->offset);
        page->count += n;
        renumber(p);
        return;
    }
    // No room: the page's starts from k on go to a page of their own after it, and the values
    // fill this page and as many new ones as they need in between.
    const size_t renumberFrom = p;
    if (k == 0)
        addPage(p, 0, values[0]);
    else if (k < page->count)
        split(p, k);
    fill(p, values, n);
    renumber(renumberFrom);
}

void RowStarts::fill(size_t p, const qint64 *values, size_t n)
{
    size_t i = 0;
    while (i < n) {
        if (m_pages[p].count == m_capacity || !fits(m_pages[p], values[i])) {
            addPage(p + 1, 0, values[i]);
            ++p;
        }
        Page &page = m_pages[p];
        while (i < n && page.count < m_capacity && fits(page, values[i]))
            page.starts[page.count++] = Stored(values[i++] - page.offset);
    }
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
            Stored *starts = page.starts.get();
            std::memmove(starts + k, starts + k + n, (page.count - k - n) * sizeof(Stored));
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
        const qint64 shift = next.offset - page.offset;
        if (page.count + next.count > m_capacity / 2 || !lowSideFits(next, next.count, -shift))
            continue;
        for (size_t i = 0; i < next.count; ++i)
            page.starts[page.count + i] = Stored(qint64(next.starts[i]) + shift);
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
        if (!fits(page, values[i])) {
            // Too far from its page's offset: the rest of the old starts go, and the rest of
            // the values go in as an insert, which starts pages where they need them.
            erase(from + i, to);
            insert(from + i, values + i, n - i);
            return;
        }
        page.starts[from + i - page.first] = Stored(values[i] - page.offset);
    }
    if (n > same)
        insert(from + same, values + same, n - same);
    else
        erase(from + same, to);
}
