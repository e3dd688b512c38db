#pragma once

// The state behind GbkMemo, shared by its drawing, its input handling and its edits
// (gbkmemo.cpp, gbkmemoinput.cpp, gbkmemoedit.cpp).

#include "present/gbk.h"
#include "present/gbkmemo.h"
#include "present/textmodel.h"

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScrollBar>
#include <QStyleHints>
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

    // An edit is recorded in two steps around the change of the text: prepare() does all that
    // can fail to allocate (it joins a key to the run before it) and changes nothing;
    // commit() puts the entry in place and cannot fail.
    struct Entry
    {
        UndoStep step;
        bool joins = false;
    };
    Entry prepare(UndoStep step);
    void commit(Entry &&entry) noexcept;

    // Undo and redo read the step, make room for it on the other list, change the text, and
    // only then move the step across, which cannot fail.
    const UndoStep &lastUndo() const { return m_undo.back(); }
    const UndoStep &lastRedo() const { return m_redo.back(); }
    void reserveRedo();
    void reserveUndo();
    void undone() noexcept;
    void redone() noexcept;

    // The text was replaced: nothing before can be undone.
    void clear();
    // The next edit starts a step of its own (the caret moved, or the area lost the focus).
    void seal() { m_open = false; }

private:
    static qint64 bytesOf(const UndoStep &s) { return s.removed.size() + s.inserted.size(); }
    void trim() noexcept;
    std::vector<UndoStep> m_undo;
    std::vector<UndoStep> m_redo;
    qint64 m_bytes = 0;
    bool m_open = false;
};

} // namespace gbkmemo

struct GbkMemo::Private
{
    GbkMemo *q;
    // The text; the memo reads it through the three views below and changes it only through
    // the model's one edit.
    TextModel model;
    const TextStore &store = model.store();
    const CharCounts &chars = model.chars();
    const RowIndex &rows = model.rows();
    std::unique_ptr<TextMetrics> metrics;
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
    gbkmemo::UndoHistory history;

    explicit Private(GbkMemo *memo)
        : q(memo)
    {
    }

    const TextMetrics &m() const { return *metrics; }
    qint64 size() const { return store.size(); }
    qint64 selStart() const { return std::min(anchor, caret); }
    qint64 selEnd() const { return std::max(anchor, caret); }

    // The text area, from the widget's own geometry so that it holds before the view is shown.
    int textWidth() const;
    int visibleRows() const { return std::max(1, q->contentsRect().height() / m().lineHeight); }
    int maxFirst() const { return std::max(0, rows.count() - visibleRows()); }

    // A hidden view gets no resize events; its width is checked before each layout instead.
    bool widthChanged() const { return std::max(1, textWidth()) != rows.width(); }

    void relayoutAll();

    // Coalesces the repaints of a flood of appends into at most one a frame.
    void changed();
    void flush();
    void syncScrollBar();
    void resetCaret();

    // Positions.
    qint64 snap(qint64 pos) const;
    qint64 nextPos(qint64 pos) const
    {
        return pos >= size() ? size() : pos + unitAt(store, pos, m()).len;
    }
    qint64 prevPos(qint64 pos) const;
    // The last position a caret may take on a row: before its line break, and on a wrapped
    // row before its last unit, since the position after it is drawn on the next row.
    qint64 rowLimit(int row) const;
    int xOf(qint64 pos) const;
    qint64 posInRow(int row, int x) const;
    qint64 posAtPoint(QPoint point) const;

    // Edits. An edit by the user goes through edit(), which keeps it for undo.
    void edit(qint64 from, qint64 to, QByteArray bytes, gbkmemo::UndoStep::Kind kind = gbkmemo::UndoStep::Other);
    void editSelection(QByteArray bytes, gbkmemo::UndoStep::Kind kind = gbkmemo::UndoStep::Other)
    {
        edit(selStart(), selEnd(), std::move(bytes), kind);
    }
    void undo();
    void redo();

    // Replaces [from, to) by bytes that hold no zero byte: all of it or, when memory runs out,
    // none of it. The caret is left where it was.
    void editModel(qint64 from, qint64 to, QByteArrayView clean);
    // Puts the caret at a position after an edit and brings it into view.
    void placeCaret(qint64 pos);
    // Brings the caret into view after an edit that has been made.
    void settle();

    // Received text is told to assistive technology a few times a second at most: a flood
    // comes in thousands of chunks a second, more than any screen reader can take.
    void received(qint64 from);
    void announce();

    // Pending layout.
    void scheduleLayout();
    void layoutSlice();
    // Makes exact the rows that what the user sees and does depends on: those in view, the
    // caret's and the anchor's, and a page past the caret's for moves by page.
    void exactAround();
    // Makes exact the row that holds pos.
    void exactTo(qint64 pos);

    void moveTo(qint64 pos, bool keepAnchor, bool keepX = false);
    void scrollToCaret();
    void restartBlink();

    bool wordUnit(qint64 pos) const;
    qint64 nextWord(qint64 pos) const;
    qint64 prevWord(qint64 pos) const;

    // The text between two positions, however long: decoded from the store a slice at a time
    // rather than from one copy of all its bytes.
    QString decode(qint64 from, qint64 to) const;
    // Puts the selection on the clipboard; true once the clipboard holds all of it.
    bool copySelection();

    // Appends text, or the hex text of bytes, and lays it out: all of it or, when memory
    // runs out, none of it.
    void appendWhole(QByteArrayView bytes, bool hex);
    bool handleNavigation(QKeyEvent *e);
    void paintRow(QPainter &p, int row, int y, bool showSelection) const;
    int charOffsetInRow(qint64 pos) const;
};
