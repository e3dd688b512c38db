#pragma once

#include "present/positionindex.h"
#include "present/rowindex.h"
#include "present/textstore.h"

#include <QString>
#include <vector>

// Characters before each position, as the accessibility interfaces count them: a double-byte
// character is one, every other byte one (a line break of CR LF is two). Counts are kept per
// chunk of about kChunk bytes of the text, so a conversion between positions and characters
// scans one chunk whatever the text's size; an append scans what it adds, or takes the counts
// its layout met, and an edit scans the chunks it touches, moving those after it by one step
// of their index.
class CharCounts
{
public:
    static constexpr qint64 kChunk = 16 * 1024;

    void clear();
    // Counts appended text; on a failure to allocate, takes back to a mark.
    void appended(const TextStore &store) { scanTo(store, store.size()); }
    // The same, from character boundaries a layout of the text from `from` met: each
    // boundary's position in order, with the double-byte characters between from and it.
    // Only the text they leave out is read.
    void appended(const TextStore &store, qint64 from, const std::vector<RowIndex::Counted> &met);
    // Either counts the edited text or throws std::bad_alloc and changes nothing.
    void edited(const TextStore &store, qint64 pos, qint64 removed, qint64 inserted);

    struct Mark
    {
        size_t chunks;
        qint64 end;
        qint64 endWides;
    };
    Mark mark() const;
    // Back to the counts at the mark, taken before appends that are taken back. Never
    // allocates.
    void rollback(const Mark &mark) noexcept;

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
        Chunk operator+(const Chunk &o) const { return {start + o.start, wides + o.wides}; }
        Chunk operator-(const Chunk &o) const { return {start - o.start, wides - o.wides}; }
    };
    // Double-byte characters that start in [from, to), from a character boundary; returns the
    // first boundary at or past to, or before a lead byte that ends the text, whose meaning
    // the next byte decides.
    static qint64 scan(const TextStore &store, qint64 from, qint64 to, qint64 *wides);
    void scanTo(const TextStore &store, qint64 to);

    // Chunk starts: an edit moves all those after it by one step of the index.
    PositionIndex<Chunk> m_chunks = [] {
        PositionIndex<Chunk> chunks;
        chunks.push_back(Chunk {0, 0});
        return chunks;
    }();
    // What is counted: [0, m_end), with m_endWides double-byte characters.
    qint64 m_end = 0;
    qint64 m_endWides = 0;
};
