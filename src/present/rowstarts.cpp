#include "present/rowstarts.h"

#include "io/largebytes.h"

#include <algorithm>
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

std::unique_ptr<qint64[], RowStarts::FreePage> RowStarts::newPage() const
{
    const bool huge = m_capacity == kPageSize;
    qint64 *starts = huge ? static_cast<qint64 *>(allocateHugeBlock()) : new qint64[m_capacity];
    return std::unique_ptr<qint64[], FreePage>(starts, FreePage {huge});
}

void RowStarts::addPage(size_t at, size_t first, qint64 offset)
{
    if (m_pages.size() == m_pages.capacity())
        m_pages.reserve(2 * m_pages.size() + 1);
    auto takePage = [this] {
        if (m_spare.empty())
            return newPage();
        std::unique_ptr<qint64[], FreePage> page = std::move(m_spare.back());
        m_spare.pop_back();
        return page;
    };
    std::unique_ptr<qint64[], FreePage> starts = takePage();
    m_pages.insert(m_pages.begin() + qsizetype(at), Page {std::move(starts), first, offset, 0});
}

void RowStarts::reserve(size_t n)
{
    // An insert splits one page and fills as many new ones as the values need.
    const size_t pages = n == 0 ? 0 : n / m_capacity + 2;
    if (m_pages.size() + pages > m_pages.capacity())
        m_pages.reserve(std::max(2 * m_pages.size(), m_pages.size() + pages));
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
