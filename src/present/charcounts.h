#pragma once

#include "present/textstore.h"

#include <QString>
#include <deque>
#include <vector>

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

    // A deque: it grows without copying what it holds, which at a few GiB of text would be
    // MiB at once.
    std::deque<Chunk> m_chunks {Chunk {0, 0}};
    // What is counted: [0, m_end), with m_endWides double-byte characters.
    qint64 m_end = 0;
    qint64 m_endWides = 0;
};
