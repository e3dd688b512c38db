#pragma once

#include "io/bytepiece.h"
#include "io/largebytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <memory>
#include <vector>

// Bytes in fixed blocks: appending never copies what is already held
// (a doubling array would copy it and, while it grows, hold it twice), and any position is
// found in constant time. Blocks are 2 MiB and ask for huge pages: a flood of hex text fills
// hundreds of MiB, and faulting that in 4 KiB pages costs more than writing it. Edits inside the
// text never move what is held: the store above only ever appends here.
class BlockBytes
{
public:
    static constexpr int kBlockBits = 21;
    static constexpr qint64 kBlockSize = qint64(1) << kBlockBits;
    static constexpr qint64 kBlockMask = kBlockSize - 1;

    qint64 size() const { return m_size; }
    uchar at(qint64 pos) const
    {
        return uchar(m_blocks[size_t(pos >> kBlockBits)][pos & kBlockMask]);
    }

    // Either appends all of bytes or, when memory runs out, throws std::bad_alloc and holds
    // what it held. New blocks ask for huge pages unless told otherwise.
    void append(QByteArrayView bytes, bool hugePages = true);
    void truncate(qint64 size) { resize(size); }
    void clear();

    QByteArray bytes(qint64 pos, qint64 count) const;
    void copyTo(char *dst, qint64 pos, qint64 count) const;
    // The byte at pos and those after it up to the end of its block.
    const char *data(qint64 pos) const { return ptr(pos); }
    // Appends the bytes as pieces that share the blocks: since what a block holds is only ever
    // appended to, never changed in place, the pieces read the same whatever comes after.
    void appendPieces(BytePieces &out, qint64 pos, qint64 count) const;

    // For tests: while on, every new block fails as when the system has no memory left.
    static void setAllocationFailing(bool failing);

private:
    char *ptr(qint64 pos) { return m_blocks[size_t(pos >> kBlockBits)].get() + (pos & kBlockMask); }
    const char *ptr(qint64 pos) const
    {
        return m_blocks[size_t(pos >> kBlockBits)].get() + (pos & kBlockMask);
    }
    void resize(qint64 size, bool hugePages = true);
    void write(qint64 pos, QByteArrayView bytes);

    struct FreeBlock
    {
        void operator()(char *block) const;
    };
    // Shared with the pieces of a send that is still going out.
    using Block = std::shared_ptr<char[]>;
    static Block newBlock(bool hugePages);

    std::vector<Block> m_blocks;
    qint64 m_size = 0;
};

// The text of a receive area, as runs over bytes held once in the order they came. Hex display
// runs are kept as the received bytes themselves and read as their hex text ("41 " for 41h): a
// third of the memory to fill and to keep, which is what a flood of hex display is bound by.
// An edit never moves or converts what is held: it splits the run it falls in, and what is typed
// goes after everything else with a run of its own in its place, so that typing into hundreds of
// MiB costs what it costs in a small text. What edits leave unused is given back once it
// outweighs the text.
class TextStore
{
public:
    qint64 size() const { return m_size; }
    uchar at(qint64 pos) const
    {
        const Segment *s = &m_segments[m_hint];
        if (pos < s->start || pos >= s->end)
            s = &m_segments[m_hint = find(pos)];
        if (!s->hex)
            return m_raw.at(s->raw + (pos - s->start));
        const qint64 i = pos - s->start + s->phase;
        const qint64 group = i / 3;
        const int digit = int(i - 3 * group);
        const uchar b = m_raw.at(s->raw + group);
        static constexpr char kDigits[] = "0123456789ABCDEF";
        return digit == 2 ? ' ' : uchar(kDigits[digit == 0 ? b >> 4 : b & 15]);
    }

    // The bytes from pos on held as they read, up to where their run or block ends: end is set
    // to that end. Null in a hex run, whose text is all below 80h; end is then the run's end.
    const char *plainRun(qint64 pos, qint64 *end) const;

    // Bytes typed or pasted inside the text start blocks on huge pages only from this many on:
    // a block a few keys start is not worth one.
    static constexpr qint64 kHugeFrom = qint64(1) << 20;

    // Both appends add all of the text or, when memory runs out, throw std::bad_alloc and
    // leave the store as it was. hugePages: whether a block they start may be backed by huge
    // pages.
    void append(QByteArrayView bytes, bool hugePages = true);
    // Appends the hex text of the bytes.
    void appendHex(QByteArrayView bytes, bool hugePages = true);
    void clear();

    // What an edit changed, kept so that the edit can be taken back without allocating.
    struct Edit;
    // Replaces [pos, pos + removed) by bytes. Everything that can fail to allocate happens
    // first: it either finishes or throws std::bad_alloc and leaves the store as it was.
    Edit replace(qint64 pos, qint64 removed, QByteArrayView bytes);
    // Takes back the last edit, which nothing has followed yet. Never allocates.
    void revert(Edit &edit) noexcept;
    // Gives back what edits left unused once it outweighs the text, if memory allows.
    void tidy() noexcept;

    QByteArray bytes(qint64 pos, qint64 count) const;
    bool equals(QByteArrayView bytes) const;
    // The whole text as it is now, in pieces that share the store's memory: what a send takes
    // at the click, without a copy. Edits and clears afterwards leave the pieces as they are.
    BytePieces pieces() const;
    // Bytes held, text and unused: what the store costs.
    qint64 heldBytes() const { return m_raw.size(); }

private:
    struct Segment
    {
        qint64 start;
        qint64 end;
        qint64 raw;
        bool hex;
        // Of a hex run: how many characters of its first group's text it leaves out.
        quint8 phase;
        qint64 rawEnd() const
        {
            return hex ? raw + (phase + end - start + 2) / 3 : raw + end - start;
        }
    };
    // Appends the bytes, or their hex text, to the last run or in a run of their own.
    void appendRun(QByteArrayView bytes, bool hex, bool hugePages);
    size_t find(qint64 pos) const;
    // Makes pos the start of a run; returns the index of that run (the count at the end).
    // Never allocates once room for the run is reserved.
    size_t split(qint64 pos);
    void shift(size_t from, qint64 delta);
    void compact();
    void reserveSegments(size_t more);

public:
    struct Edit
    {
        // Index of the first run the edit touched, the runs it took out, the run before it
        // as it was (an edit may extend it), and whether the edit added a run of its own.
        size_t at = 0;
        std::vector<Segment> removed;
        Segment before {};
        bool hadBefore = false;
        bool added = false;
        qint64 size = 0;
        qint64 rawSize = 0;
        qint64 unused = 0;
        qint64 delta = 0;
        bool whole = false;
        // The whole text when the edit replaced all of it.
        BlockBytes oldRaw;
        std::vector<Segment> oldSegments;
    };

    // The store as it was before an append, so that an append whose layout then failed can
    // be taken back.
    struct Mark
    {
        qint64 size;
        qint64 rawSize;
        size_t segments;
        Segment last;
    };
    Mark mark() const;
    void rollback(const Mark &mark);

private:
    BlockBytes m_raw;
    std::vector<Segment> m_segments {Segment {0, 0, 0, false, 0}};
    mutable size_t m_hint = 0;
    qint64 m_size = 0;
    // Bytes of m_raw that no run reads any more.
    qint64 m_unused = 0;
};
