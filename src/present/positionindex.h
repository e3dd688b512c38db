#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// The starting positions of a sequence of pieces (runs of a text, chunks of characters), in
// order. An edit moves every position after it; instead of a pass over all of them, the index
// keeps one pending step, a length added to every position from one index on, and applies it
// lazily: an edit next to the last one only moves the step's start, so typing costs what it
// costs in a short text however many pieces follow. Positions are read back exact.
//
// T is a position: a number, or a small struct of numbers with + and - (such as a position with
// a count beside it).
template <typename T>
class PositionIndex
{
public:
    size_t size() const { return m_stored.size(); }
    bool empty() const { return m_stored.empty(); }
    T operator[](size_t i) const { return i >= m_from ? m_stored[i] + m_step : m_stored[i]; }
    T back() const { return (*this)[size() - 1]; }

    // Room for n more positions, so that the inserts after it allocate nothing. Throws
    // std::bad_alloc and changes nothing when memory runs out.
    void reserve(size_t n)
    {
        if (size() + n > m_stored.capacity())
            m_stored.reserve(std::max(2 * size(), size() + n));
    }

    void push_back(T value) { insert(size(), value); }
    void insert(size_t at, T value) { insert(at, &value, &value + 1); }
    // Inserts positions at an index; they are in order with their neighbours.
    template <typename It>
    void insert(size_t at, It first, It last)
    {
        if (m_from < at)
            applyTo(at);
        const auto n = size_t(std::distance(first, last));
        m_stored.insert(m_stored.begin() + std::ptrdiff_t(at), first, last);
        if (m_from >= at)
            m_from += n;
        else
            m_from = size();
    }
    void erase(size_t from, size_t to)
    {
        if (from >= to)
            return;
        if (m_from < to)
            applyTo(to);
        m_stored.erase(m_stored.begin() + std::ptrdiff_t(from), m_stored.begin() + std::ptrdiff_t(to));
        m_from -= to - from;
        normalize();
    }
    void truncate(size_t n) { erase(std::min(n, size()), size()); }
    void set(size_t i, T value) { m_stored[i] = i >= m_from ? value - m_step : value; }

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
                m_stored[i] = m_stored[i] - m_step;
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
    // Makes the positions before `to` exact.
    void applyTo(size_t to)
    {
        to = std::min(to, size());
        for (size_t i = m_from; i < to; ++i)
            m_stored[i] = m_stored[i] + m_step;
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

    std::vector<T> m_stored;
    // From this index on, a position is its stored value plus m_step.
    size_t m_from = 0;
    T m_step {};
};
