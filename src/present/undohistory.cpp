// What typed and pasted text becomes, and the memo's undo history.

#include "present/gbkmemo_p.h"

#include "base/testhooks.h"

#include <algorithm>

using namespace gbkmemo;

// Each line end, whether CR LF, CR, LF or a Unicode separator, first becomes one line feed and
// leaves as CR LF. "a\rb\n" thus becomes "a\nb\n", which is 4 bytes with 2 breaks, so 6 bytes come
// out. Zero characters are dropped, since the text model takes no zero byte.
QByteArray gbkmemo::typedBytes(QString text)
{
    // A paste may be many MiB: the text is rewritten only when it holds something to rewrite,
    // and line feeds are widened after encoding, as no byte of a GBK double-byte character is
    // ever 0Ah.
    const auto rewritten = [](char16_t c) {
        return c == 0 || c == '\r' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator
            || c == QChar::Nbsp;
    };
    if (std::any_of(text.cbegin(), text.cend(), [&](QChar c) { return rewritten(c.unicode()); })) {
        text.remove(QChar(0));
        // Pairs go first: the loop below turns a lone CR into a line feed, so a pair left here
        // would end up as two breaks.
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        for (QChar &c : text) {
            if (c == QChar::Nbsp)
                c = QLatin1Char(' ');
            else if (rewritten(c.unicode()))
                c = QLatin1Char('\n');
        }
    }
    const QByteArray encoded = ToGbk(text);
    const qsizetype breaks = encoded.count('\n');
    if (breaks == 0)
        return encoded;
    QByteArray bytes(encoded.size() + breaks, Qt::Uninitialized);
    char *out = bytes.data();
    for (char c : encoded) {
        if (c == '\n')
            *out++ = '\r';
        *out++ = c;
    }
    return bytes;
}

// Does all the allocating for a new step, so that commit() can be noexcept. The recorded steps
// stay as they are, and only the capacity of m_undo may grow.
UndoHistory::Entry UndoHistory::prepare(UndoStep step)
{
    const TestHooks::AllocationScope counted;
    Entry entry;
    // The added 1 makes this work from empty: the room asked for goes 0, 1, 3, 7.
    if (m_undo.size() == m_undo.capacity())
        m_undo.reserve(2 * m_undo.size() + 1);
    if (m_open && !m_undo.empty() && step.kind != UndoStep::Other) {
        const UndoStep &last = m_undo.back();
        // Typing joins when it starts where the last insertion ended: 3 bytes inserted at 10 are
        // continued by a step at 13.
        const bool typedOn = step.kind == UndoStep::Typing && last.kind == UndoStep::Typing
            && step.removed.isEmpty() && step.at == last.at + last.inserted.size();
        // Erasing backwards: after a removal at 10, removing 1 byte at 9 ends at 10 and joins.
        const bool erasedBefore = step.kind == UndoStep::Erasing && last.kind == UndoStep::Erasing
            && last.inserted.isEmpty() && step.at + step.removed.size() == last.at;
        // Erasing forwards: the text closes up after each removal, so the next one has the same
        // position.
        const bool erasedAfter = step.kind == UndoStep::Erasing && last.kind == UndoStep::Erasing
            && last.inserted.isEmpty() && step.at == last.at;
        if (typedOn || erasedBefore || erasedAfter) {
            // The joined step is made whole here, so that taking its place cannot fail.
            UndoStep joined = last;
            if (typedOn) {
                joined.inserted = last.inserted + step.inserted;
            } else if (erasedBefore) {
                // These bytes stood before the ones already removed, so they go in front and the
                // step starts earlier.
                joined.removed = step.removed + last.removed;
                joined.at = step.at;
            } else {
                joined.removed = last.removed + step.removed;
            }
            entry.step = std::move(joined);
            entry.joins = true;
            return entry;
        }
    }
    entry.step = std::move(step);
    return entry;
}

// Takes the entry prepare() made, with no change to m_undo in between: a joined entry overwrites
// the last step, and a new one relies on the reserved room.
void UndoHistory::commit(Entry &&entry) noexcept
{
    m_redo.clear();
    if (entry.joins) {
        // m_bytes counts the undo steps only, so a joined step adds just its growth.
        m_bytes += bytesOf(entry.step) - bytesOf(m_undo.back());
        m_undo.back() = std::move(entry.step);
    } else {
        m_open = entry.step.kind != UndoStep::Other;
        m_bytes += bytesOf(entry.step);
        m_undo.push_back(std::move(entry.step));
    }
    trim();
}

// To be called before undone(), whose push_back must find room because it may not throw.
void UndoHistory::reserveRedo()
{
    const TestHooks::AllocationScope counted;
    if (m_redo.size() == m_redo.capacity())
        m_redo.reserve(2 * m_redo.size() + 1);
}

void UndoHistory::reserveUndo()
{
    const TestHooks::AllocationScope counted;
    if (m_undo.size() == m_undo.capacity())
        m_undo.reserve(2 * m_undo.size() + 1);
}

void UndoHistory::undone() noexcept
{
    m_bytes -= bytesOf(m_undo.back());
    m_redo.push_back(std::move(m_undo.back()));
    m_undo.pop_back();
    // Closes the last step, so that typing after an undo starts a step of its own.
    m_open = false;
}

void UndoHistory::redone() noexcept
{
    m_bytes += bytesOf(m_redo.back());
    m_undo.push_back(std::move(m_redo.back()));
    m_redo.pop_back();
    m_open = false;
    trim();
}

void UndoHistory::clear()
{
    m_undo.clear();
    m_redo.clear();
    m_bytes = 0;
    m_open = false;
}

// Drops the oldest steps until both limits hold, counting them first so that the rest move down
// only once.
void UndoHistory::trim() noexcept
{
    // The latest edit stays, however large: it is the one a user most wants back.
    size_t drop = 0;
    while (m_undo.size() - drop > 1
        && (m_bytes > kUndoLimit || m_undo.size() - drop > size_t(kUndoSteps))) {
        m_bytes -= bytesOf(m_undo[drop]);
        ++drop;
    }
    if (drop > 0)
        m_undo.erase(m_undo.begin(), m_undo.begin() + qsizetype(drop));
}
