#pragma once

// The state behind GbkMemo, shared by its drawing and its input handling.

#include "present/gbk.h"
#include "present/gbkmemo.h"
#include "present/charcounts.h"
#include "present/rowindex.h"
#include "present/textstore.h"

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScrollBar>
#include <QStyleHints>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

class QKeyEvent;
class QPainter;

namespace gbkmemo {

// Room between the frame and the text, as an edit control leaves it.
constexpr int kMargin = 2;
// Appends come faster than anyone can read; the view repaints at most this often (ms).
constexpr int kFrameMs = 16;
// What the input method may read of a selection at most; a view may hold hundreds of MiB.
constexpr qint64 kImSelectionLimit = 4096;
// An edit lays out this many rows past the view at once; the rest follows in slices of about
// kSliceMs each, so that a key never waits for the whole text.
constexpr int kLayoutMargin = 64;
constexpr int kSliceRows = 2048;
constexpr int kSliceMs = 4;
// How often received text is announced at most (ms), and how much of it: the rest of a flood
// is there to read through the text interface.
constexpr int kAnnounceMs = 250;
constexpr qint64 kAnnounceLimit = 4096;

inline QByteArray withoutZeros(QByteArrayView bytes)
{
    if (!bytes.contains('\0'))
        return bytes.toByteArray();
    QByteArray out;
    out.reserve(bytes.size());
    for (char c : bytes)
        if (c != '\0')
            out.append(c);
    return out;
}

// Clipboard, input method and set text to the area's bytes. Every line break a text can hold
// (CR LF, a lone LF or CR, the paragraph and line separators) becomes CR LF, as Enter makes
// it; a no-break space becomes a blank, which GBK can encode; a zero character is dropped,
// since it cannot be part of the text.
QByteArray typedBytes(QString text);

// One user edit as undo keeps it: what was taken out and put in at a position, and where the
// selection stood before. A run of typed keys, or of Backspace or Delete, is one edit.
struct UndoStep
{
    enum Kind : quint8 { Typing, Erasing, Other };
    qint64 at = 0;
    QByteArray removed;
    QByteArray inserted;
    qint64 anchorBefore = 0;
    qint64 caretBefore = 0;
    Kind kind = Other;
};

// What can be undone and redone. It keeps the bytes each edit changed, never the whole text,
// and forgets the oldest edits once it holds more than kUndoLimit bytes or kUndoSteps edits.
class UndoHistory
{
public:
    static constexpr qint64 kUndoLimit = qint64(64) << 20;
    static constexpr int kUndoSteps = 1000;

    bool canUndo() const { return !m_undo.empty(); }
    bool canRedo() const { return !m_redo.empty(); }
    // Records an edit; joins it to the last one when both are keys of one run.
    void record(UndoStep step);
    UndoStep takeUndo();
    UndoStep takeRedo();
    void pushRedo(UndoStep step) { m_redo.push_back(std::move(step)); }
    void pushUndo(UndoStep step);
    // The text was replaced: nothing before can be undone.
    void clear();
    // The next edit starts a step of its own (the caret moved, or the area lost the focus).
    void seal() { m_open = false; }

private:
    static qint64 bytesOf(const UndoStep &s) { return s.removed.size() + s.inserted.size(); }
    void trim();
    std::deque<UndoStep> m_undo;
    std::vector<UndoStep> m_redo;
    qint64 m_bytes = 0;
    bool m_open = false;
};

} // namespace gbkmemo

using namespace gbkmemo;

struct GbkMemo::Private
{
    GbkMemo *q;
    TextStore store;
    CharCounts chars;
    std::unique_ptr<TextMetrics> metrics;
    RowIndex rows;
    qint64 anchor = 0;
    qint64 caret = 0;
    int first = 0;
    int desiredX = -1;
    QString preedit;
    bool caretShown = false;
    bool syncing = false;
    bool dragging = false;
    QBasicTimer blinkTimer;
    QBasicTimer flushTimer;
    QBasicTimer layoutTimer;
    QBasicTimer announceTimer;
    // Where the received text not yet announced to assistive technology starts; -1 for none.
    qint64 unannounced = -1;
    QElapsedTimer sinceFlush;
    UndoHistory history;

    explicit Private(GbkMemo *memo)
        : q(memo)
    {
    }

    const TextMetrics &m() const { return *metrics; }
    qint64 size() const { return store.size(); }
    qint64 selStart() const { return std::min(anchor, caret); }
    qint64 selEnd() const { return std::max(anchor, caret); }

    // The text area, from the widget's own geometry so that it holds before the view is shown.
    int textWidth() const
    {
        const int bar = q->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff
            ? 0
            : q->verticalScrollBar()->sizeHint().width();
        return q->contentsRect().width() - bar - 2 * kMargin;
    }
    int visibleRows() const { return std::max(1, q->contentsRect().height() / m().lineHeight); }
    int maxFirst() const { return std::max(0, rows.count() - visibleRows()); }

    // A hidden view gets no resize events; its width is checked before each layout instead.
    bool widthChanged() const { return std::max(1, textWidth()) != rows.width(); }

    void relayoutAll()
    {
        const qint64 top = rows.start(std::min(first, rows.count() - 1));
        rows.setWidth(textWidth());
        rows.reset(store, m());
        first = std::min(rows.rowOf(top), maxFirst());
        changed();
    }

    // Coalesces the repaints of a flood of appends into at most one a frame.
    void changed()
    {
        if (flushTimer.isActive())
            return;
        const qint64 since = sinceFlush.isValid() ? sinceFlush.elapsed() : kFrameMs;
        if (since >= kFrameMs)
            flush();
        else
            flushTimer.start(int(kFrameMs - since), q);
    }

    void flush()
    {
        flushTimer.stop();
        sinceFlush.start();
        syncScrollBar();
        q->viewport()->update();
        if (q->hasFocus())
            q->updateMicroFocus();
    }

    void syncScrollBar()
    {
        QScrollBar *bar = q->verticalScrollBar();
        syncing = true;
        first = std::clamp(first, 0, maxFirst());
        bar->setRange(0, maxFirst());
        bar->setPageStep(visibleRows());
        bar->setSingleStep(1);
        bar->setValue(first);
        syncing = false;
    }

    void resetCaret()
    {
        anchor = caret = 0;
        first = 0;
        desiredX = -1;
        changed();
    }

    // Positions.
    qint64 snap(qint64 pos) const
    {
        pos = std::clamp<qint64>(pos, 0, size());
        if (pos == 0 || pos == size())
            return pos;
        const int row = rows.rowOf(pos);
        qint64 p = rows.start(row);
        while (p < pos) {
            const qint64 next = p + unitAt(store, p, m()).len;
            if (next > pos)
                return p;
            p = next;
        }
        return p;
    }
    qint64 nextPos(qint64 pos) const
    {
        return pos >= size() ? size() : pos + unitAt(store, pos, m()).len;
    }
    qint64 prevPos(qint64 pos) const
    {
        if (pos <= 0)
            return 0;
        qint64 p = rows.start(rows.rowOf(pos - 1));
        qint64 last = p;
        while (p < pos) {
            last = p;
            p += unitAt(store, p, m()).len;
        }
        return last;
    }
    // The last position a caret may take on a row: before its line break, and on a wrapped
    // row before its last unit, since the position after it is drawn on the next row.
    qint64 rowLimit(int row) const
    {
        const qint64 end = rows.end(row, store);
        qint64 p = rows.start(row);
        qint64 last = p;
        while (p < end) {
            const TextUnit u = unitAt(store, p, m());
            if (u.kind == TextUnit::Break)
                return p;
            last = p;
            p += u.len;
        }
        return row + 1 < rows.count() ? last : end;
    }
    int xOf(qint64 pos) const
    {
        qint64 p = rows.start(rows.rowOf(pos));
        int x = 0;
        while (p < pos) {
            const TextUnit u = unitAt(store, p, m());
            x += u.kind == TextUnit::Break ? 0 : u.advance;
            p += u.len;
        }
        return x;
    }
    qint64 posInRow(int row, int x) const
    {
        row = std::clamp(row, 0, rows.count() - 1);
        const qint64 limit = rowLimit(row);
        qint64 p = rows.start(row);
        int left = 0;
        while (p < limit) {
            const TextUnit u = unitAt(store, p, m());
            if (x < left + u.advance / 2 + (u.advance & 1))
                return p;
            left += u.advance;
            p += u.len;
        }
        return limit;
    }
    qint64 posAtPoint(QPoint point) const
    {
        const int row = first
            + (point.y() >= 0 ? point.y() / m().lineHeight
                              : -1 - (-point.y() - 1) / m().lineHeight);
        return posInRow(row, point.x() - kMargin);
    }

    // Edits. An edit by the user goes through edit(), which keeps it for undo.
    void edit(qint64 from, qint64 to, QByteArray bytes, UndoStep::Kind kind = UndoStep::Other)
    {
        // Shared with the undo step, not copied: a paste may be many MiB.
        const QByteArray clean = bytes.contains('\0') ? withoutZeros(bytes) : std::move(bytes);
        if (from == to && clean.isEmpty())
            return;
        // An edit that takes away more than the history may hold (a receive view of hundreds
        // of MiB selected and deleted) is not kept: it would double what the view holds.
        // Neither is one whose copy finds no memory. What came before it cannot be undone
        // either, as the text it ends in is gone.
        std::optional<UndoStep> step;
        if (to - from <= UndoHistory::kUndoLimit) {
            try {
                step = UndoStep {from, store.bytes(from, to - from), clean, anchor, caret, kind};
            } catch (const std::bad_alloc &) {
                step.reset();
            }
        }
        replace(from, to, clean);
        if (step)
            history.record(std::move(*step));
        else
            history.clear();
    }
    void editSelection(QByteArray bytes, UndoStep::Kind kind = UndoStep::Other)
    {
        edit(selStart(), selEnd(), std::move(bytes), kind);
    }
    void undo();
    void redo();

    // Replaces [from, to) by bytes that hold no zero byte.
    void replace(qint64 from, qint64 to, QByteArrayView clean)
    {
        if (widthChanged()) {
            store.remove(from, to - from);
            store.insert(from, clean);
            chars.edited(store, from, to - from, clean.size());
            relayoutAll();
        } else if (from == size() && to == size()) {
            store.append(clean);
            chars.appended(store);
            rows.appended(store, m());
        } else {
            store.remove(from, to - from);
            store.insert(from, clean);
            chars.edited(store, from, to - from, clean.size());
            const int stopRow
                = std::max(first, rows.rowOf(from)) + 2 * visibleRows() + kLayoutMargin;
            rows.edited(store, m(), from, to - from, clean.size(), stopRow);
            scheduleLayout();
        }
        // The edit may join bytes on either side into one character: never stand inside it.
        anchor = caret = snap(from + clean.size());
        desiredX = -1;
        scrollToCaret();
    }

    // Received text is told to assistive technology a few times a second at most: a flood
    // comes in thousands of chunks a second, more than any screen reader can take.
    void received(qint64 from)
    {
        if (unannounced < 0)
            unannounced = from;
        if (!announceTimer.isActive())
            announceTimer.start(kAnnounceMs, q);
    }
    void announce();

    // Pending layout.
    void scheduleLayout()
    {
        if (!rows.pending())
            layoutTimer.stop();
        else if (!layoutTimer.isActive())
            layoutTimer.start(0, q);
    }
    void layoutSlice()
    {
        QElapsedTimer t;
        t.start();
        while (rows.layoutMore(store, m(), kSliceRows) && t.elapsed() < kSliceMs) { }
        scheduleLayout();
        changed();
    }
    // Makes exact the rows that what the user sees and does depends on: those in view, the
    // caret's and the anchor's, and a page past the caret's for moves by page.
    void exactAround()
    {
        exactTo(std::max(anchor, caret));
        while (rows.pending()
            && rows.pendingRow() <= std::max(first, rows.rowOf(caret)) + 2 * visibleRows() + 2)
            rows.layoutMore(store, m(), kSliceRows);
        scheduleLayout();
    }
    // Makes exact the row that holds pos.
    void exactTo(qint64 pos)
    {
        while (rows.pending() && pos >= rows.start(rows.pendingRow()))
            rows.layoutMore(store, m(), kSliceRows);
        scheduleLayout();
    }

    void moveTo(qint64 pos, bool keepAnchor, bool keepX = false)
    {
        caret = std::clamp<qint64>(pos, 0, size());
        if (!keepAnchor)
            anchor = caret;
        if (!keepX)
            desiredX = -1;
        scrollToCaret();
    }
    void scrollToCaret()
    {
        exactAround();
        const int row = rows.rowOf(caret);
        if (row < first)
            first = row;
        else if (row >= first + visibleRows())
            first = row - visibleRows() + 1;
        restartBlink();
        changed();
    }
    void restartBlink()
    {
        caretShown = q->hasFocus();
        const int flash = QGuiApplication::styleHints()->cursorFlashTime();
        if (q->hasFocus() && flash > 0)
            blinkTimer.start(flash / 2, q);
        else
            blinkTimer.stop();
    }

    bool wordUnit(qint64 pos) const
    {
        const TextUnit u = unitAt(store, pos, m());
        return u.kind != TextUnit::Space && u.kind != TextUnit::Break;
    }
    qint64 nextWord(qint64 pos) const
    {
        while (pos < size() && wordUnit(pos))
            pos = nextPos(pos);
        while (pos < size() && !wordUnit(pos))
            pos = nextPos(pos);
        return pos;
    }
    qint64 prevWord(qint64 pos) const
    {
        while (pos > 0 && !wordUnit(prevPos(pos)))
            pos = prevPos(pos);
        while (pos > 0 && wordUnit(prevPos(pos)))
            pos = prevPos(pos);
        return pos;
    }

    // The text between two positions, however long: decoded from the store a slice at a time
    // rather than from one copy of all its bytes.
    QString decode(qint64 from, qint64 to) const
    {
        constexpr qint64 kSlice = qint64(4) << 20;
        GbkDecoder decoder;
        decoder.reserve(to - from);
        for (qint64 p = from; p < to; p += kSlice)
            decoder.add(store.bytes(p, std::min(kSlice, to - p)));
        return decoder.take();
    }
    // Puts the selection on the clipboard; true once the clipboard holds all of it.
    bool copySelection();

    // Appends text, or the hex text of bytes, and lays it out: all of it or, when memory
    // runs out, none of it.
    void appendWhole(QByteArrayView bytes, bool hex);
    bool handleNavigation(QKeyEvent *e);
    void paintRow(QPainter &p, int row, int y, bool showSelection) const;
    int charOffsetInRow(qint64 pos) const
    {
        const qint64 start = rows.start(rows.rowOf(pos));
        return int(FromGbk(store.bytes(start, pos - start)).size());
    }
};
