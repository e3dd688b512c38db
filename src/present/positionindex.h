#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

// The starting positions of a sequence of pieces (the chunks of characters that CharCounts
// counts in), in order. An edit moves every position after it; instead of a pass over all of them, the index
// keeps one pending step, a length added to every position from one index on, and applies it
// lazily: an edit next to the last one only moves the step's start, so typing costs what it
// costs in a short text however many pieces follow. Positions are read back exact.
//
// The positions are held in pages of 2^PageBits, so that growing never copies what is held: a
// flood that adds a position now and then never stalls on a table grown by copying. Only the
// first page grows by doubling, up to a page, so that a short text keeps a small table.
//
// T is a position: a number, or a small struct of numbers with + and - (such as a position with
// a count beside it).
//
// Two other sequences of positions keep their own scheme, for reasons of their own:
// - Row starts (RowStarts) are held in 32 bits a start, as distances from an offset per page,
//   and an edit moves the pages after it by one add each. A flood adds a row every dozen bytes
//   or so: full positions here would double their memory, and the pass over the pages is
//   a few hundred adds for a hex text of a GiB.
// - The text store's runs (TextStore) hold, besides where they start and end, where their bytes
//   lie and in which form; a typed character extends the run before it rather than adding one,
//   so runs stay few (one per edit made apart from the others) and the shift over the runs
//   after an edit is short. A pending step would buy little and make the rollback of a failed
//   append, which restores runs by index, depend on where the step lies.
template <typename T, int PageBits = 12>
class PositionIndex
{
public:
    static constexpr size_t kPageSize = size_t(1) << PageBits;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T operator[](size_t i) const { return i >= m_from ? at(i) + m_step : at(i); }
    T back() const { return (*this)[size() - 1]; }

    // Room for n more positions, so that the inserts after it allocate nothing. Throws
    // std::bad_alloc and changes nothing when memory runs out.
    void reserve(size_t n) { grow(size() + n); }

    void push_back(T value)
    {
        if (m_size == m_capacity)
            grow(m_size + 1);
        // Behind a pending step the new position is stored less the step, which leaves the
        // step where it is: an append after an edit costs no pass over the positions.
        if (m_from < m_size) {
            at(m_size++) = value - m_step;
        } else {
            at(m_size++) = value;
            m_from = m_size;
        }
    }
    void insert(size_t at, T value) { insert(at, &value, &value + 1); }
    // Inserts positions at an index; they are in order with their neighbours.
    template <typename It>
    void insert(size_t index, It first, It last)
    {
        const auto n = size_t(std::distance(first, last));
        if (n == 0)
            return;
        grow(m_size + n);
        if (m_from < index)
            applyTo(index);
        // What follows moves up by n, from the last down.
        for (size_t i = m_size; i-- > index;)
            at(i + n) = at(i);
        for (size_t k = 0; k < n; ++k, ++first)
            at(index + k) = *first;
        m_size += n;
        // applyTo left m_from at index or past it: the pending shift moves up with the rest.
        m_from += n;
    }
    void erase(size_t from, size_t to)
    {
        if (from >= to)
            return;
        if (m_from < to)
            applyTo(to);
        const size_t n = to - from;
        for (size_t i = to; i < m_size; ++i)
            at(i - n) = at(i);
        m_size -= n;
        m_from -= n;
        normalize();
    }
    void truncate(size_t n) { erase(std::min(n, size()), size()); }
    void set(size_t i, T value) { at(i) = i >= m_from ? value - m_step : value; }

    // Moves the positions from index `from` on by delta.
    void move(size_t from, T delta)
    {
        if (from >= size())
            return;
        if (m_from >= size()) {
            m_from = from;
            m_step = delta;
        } else if (from >= m_from) {
            applyTo(from);
            m_step = m_step + delta;
        } else if (m_from - from <= size() / 8 + 16) {
            // Close before the step: those between take the step off, then all move with it.
            for (size_t i = from; i < m_from; ++i)
                at(i) = at(i) - m_step;
            m_from = from;
            m_step = m_step + delta;
        } else {
            applyTo(size());
            m_from = from;
            m_step = delta;
        }
        normalize();
    }

    // The first index in [from, size) whose position is above value, by `less` on positions
    // (value < position).
    template <typename V, typename Less>
    size_t upperBound(const V &value, Less less, size_t from = 0) const
    {
        size_t lo = from;
        size_t hi = size();
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (less(value, (*this)[mid]))
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }

private:
    static constexpr size_t kMask = kPageSize - 1;
    // The first page starts this small.
    static constexpr size_t kFirstCapacity = std::min<size_t>(16, kPageSize);

    T &at(size_t i) { return m_pages[i >> PageBits][i & kMask]; }
    const T &at(size_t i) const { return m_pages[i >> PageBits][i & kMask]; }

    // Room for `total` positions. Either makes it or throws std::bad_alloc with the positions
    // held as they were; pages it took before a failure only stay as room.
    void grow(size_t total)
    {
        if (total <= m_capacity)
            return;
        if (m_capacity < kPageSize) {
            // The first page, doubled up to a page: a copy of at most one page.
            const size_t capacity = std::min(kPageSize,
                std::max({total, 2 * m_capacity, kFirstCapacity}));
            auto page = std::make_unique_for_overwrite<T[]>(capacity);
            if (m_pages.empty()) {
                m_pages.push_back(std::move(page));
            } else {
                std::copy(m_pages[0].get(), m_pages[0].get() + m_size, page.get());
                m_pages[0] = std::move(page);
            }
            m_capacity = capacity;
        }
        if (total <= m_capacity)
            return;
        const size_t pages = (total + kPageSize - 1) >> PageBits;
        // The page table holds a pointer a page: its growth copies a page's worth of pointers
        // per 2^PageBits pages held.
        m_pages.reserve(pages);
        while (m_pages.size() < pages) {
            m_pages.push_back(std::make_unique_for_overwrite<T[]>(kPageSize));
            m_capacity = m_pages.size() * kPageSize;
        }
    }

    // Makes the positions before `to` exact.
    void applyTo(size_t to)
    {
        to = std::min(to, size());
        for (size_t i = m_from; i < to; ++i)
            at(i) = at(i) + m_step;
        m_from = std::max(m_from, to);
        normalize();
    }
    void normalize()
    {
        if (m_from >= size()) {
            m_from = size();
            m_step = T {};
        }
    }

    std::vector<std::unique_ptr<T[]>> m_pages;
    size_t m_size = 0;
    size_t m_capacity = 0;
    // From this index on, a position is its stored value plus m_step.
    size_t m_from = 0;
    T m_step {};
};
