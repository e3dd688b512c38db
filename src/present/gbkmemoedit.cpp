// The memo's positions, edits, undo and redo, and the scheduling of its layout.

#include "present/gbkmemo.h"

#include "present/gbkmemo_p.h"

#include <QScrollBar>
#include <algorithm>
#include <optional>

using namespace gbkmemo;

int GbkMemo::Private::textWidth() const
{
    const int bar = q->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff
        ? 0
        : q->verticalScrollBar()->sizeHint().width();
    return q->contentsRect().width() - bar - 2 * kMargin;
}

void GbkMemo::Private::relayoutAll()
{
    const qint64 top = rows.start(std::min(first, rows.count() - 1));
    model.relayout(m(), textWidth());
    first = std::min(rows.rowOf(top), maxFirst());
    changed();
}

void GbkMemo::Private::changed()
{
    if (flushTimer.isActive())
        return;
    const qint64 since = sinceFlush.isValid() ? sinceFlush.elapsed() : kFrameMs;
    if (since >= kFrameMs)
        flush();
    else
        flushTimer.start(int(kFrameMs - since), q);
}

void GbkMemo::Private::flush()
{
    flushTimer.stop();
    sinceFlush.start();
    syncScrollBar();
    q->viewport()->update();
    if (q->hasFocus())
        q->updateMicroFocus();
}

void GbkMemo::Private::syncScrollBar()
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

void GbkMemo::Private::resetCaret()
{
    anchor = caret = 0;
    first = 0;
    desiredX = -1;
    changed();
}

qint64 GbkMemo::Private::snap(qint64 pos) const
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

qint64 GbkMemo::Private::prevPos(qint64 pos) const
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

qint64 GbkMemo::Private::rowLimit(int row) const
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

int GbkMemo::Private::xOf(qint64 pos) const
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

qint64 GbkMemo::Private::posInRow(int row, int x) const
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

qint64 GbkMemo::Private::posAtPoint(QPoint point) const
{
    const int row = first
        + (point.y() >= 0 ? point.y() / m().lineHeight
                          : -1 - (-point.y() - 1) / m().lineHeight);
    return posInRow(row, point.x() - kMargin);
}

void GbkMemo::Private::edit(qint64 from, qint64 to, QByteArray bytes, UndoStep::Kind kind)
{
    // Shared with the undo step, not copied: a paste may be many MiB.
    const QByteArray clean = bytes.contains('\0') ? withoutZeros(bytes) : std::move(bytes);
    if (from == to && clean.isEmpty())
        return;
    // The undo entry is made ready first, then the text changes, then the entry takes its
    // place, which cannot fail: a failure anywhere leaves text and history as they were.
    // An edit that takes away more than the history may hold (a receive view of hundreds
    // of MiB selected and deleted) is not kept: it would double what the view holds.
    // Neither is one whose copy finds no memory. What came before it cannot be undone
    // either, as the text it ends in is gone.
    std::optional<UndoHistory::Entry> entry;
    if (to - from <= UndoHistory::kUndoLimit) {
        try {
            entry = history.prepare(
                UndoStep {from, store.bytes(from, to - from), clean, anchor, caret, kind});
        } catch (const std::bad_alloc &) {
            entry.reset();
        }
    }
    editModel(from, to, clean);
    if (entry)
        history.commit(std::move(*entry));
    else
        history.clear();
    placeCaret(from + clean.size());
}

void GbkMemo::Private::editModel(qint64 from, qint64 to, QByteArrayView clean)
{
    if (widthChanged())
        relayoutAll();
    // An edit lays out the rows in view and a margin at once; the rest follows in slices.
    const qint64 stopRow
        = qint64(std::max(first, rows.rowOf(from))) + 2 * visibleRows() + kLayoutMargin;
    model.replace(m(), from, to - from, clean, TextModel::Form::Text, stopRow);
    try {
        scheduleLayout();
    } catch (const std::bad_alloc &) {
        // The edit stands; the rows left pending are laid out when the caret or a paint
        // needs them.
    }
}

void GbkMemo::Private::placeCaret(qint64 pos)
{
    // The edit may join bytes on either side into one character: never stand inside it.
    anchor = caret = snap(pos);
    desiredX = -1;
    settle();
}

void GbkMemo::Private::settle()
{
    // The edit has been made: a view that cannot lay out or repaint for want of memory now
    // catches up at its next turn, and the edit is not reported as failed.
    try {
        scrollToCaret();
    } catch (const std::bad_alloc &) {
        scheduleLayout();
    }
}

void GbkMemo::Private::undo()
{
    if (!history.canUndo())
        return;
    exactAround();
    // A copy that shares the step's bytes; the step moves to the redo list once the text
    // has changed.
    const UndoStep step = history.lastUndo();
    history.reserveRedo();
    editModel(step.at, step.at + step.inserted.size(), step.removed);
    history.undone();
    anchor = snap(step.anchorBefore);
    caret = snap(step.caretBefore);
    desiredX = -1;
    settle();
}

void GbkMemo::Private::redo()
{
    if (!history.canRedo())
        return;
    exactAround();
    const UndoStep step = history.lastRedo();
    history.reserveUndo();
    editModel(step.at, step.at + step.removed.size(), step.inserted);
    history.redone();
    placeCaret(step.at + step.inserted.size());
}

void GbkMemo::Private::received(qint64 from)
{
    if (unannounced < 0)
        unannounced = from;
    if (!announceTimer.isActive())
        announceTimer.start(kAnnounceMs, q);
}

void GbkMemo::Private::scheduleLayout()
{
    if (!rows.pending())
        layoutTimer.stop();
    else if (!layoutTimer.isActive())
        layoutTimer.start(0, q);
}

void GbkMemo::Private::layoutSlice()
{
    QElapsedTimer t;
    t.start();
    while (model.layoutMore(m(), kSliceRows) && t.elapsed() < kSliceMs) { }
    scheduleLayout();
    changed();
}

void GbkMemo::Private::exactAround()
{
    exactTo(std::max(anchor, caret));
    while (rows.pending()
        && rows.pendingRow() <= std::max(first, rows.rowOf(caret)) + 2 * visibleRows() + 2)
        model.layoutMore(m(), kSliceRows);
    scheduleLayout();
}

void GbkMemo::Private::exactTo(qint64 pos)
{
    while (rows.pending() && pos >= rows.start(rows.pendingRow()))
        model.layoutMore(m(), kSliceRows);
    scheduleLayout();
}

void GbkMemo::Private::moveTo(qint64 pos, bool keepAnchor, bool keepX)
{
    caret = std::clamp<qint64>(pos, 0, size());
    if (!keepAnchor)
        anchor = caret;
    if (!keepX)
        desiredX = -1;
    scrollToCaret();
}

void GbkMemo::Private::scrollToCaret()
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

void GbkMemo::Private::restartBlink()
{
    caretShown = q->hasFocus();
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (q->hasFocus() && flash > 0)
        blinkTimer.start(flash / 2, q);
    else
        blinkTimer.stop();
}

bool GbkMemo::Private::wordUnit(qint64 pos) const
{
    const TextUnit u = unitAt(store, pos, m());
    return u.kind != TextUnit::Space && u.kind != TextUnit::Break;
}

qint64 GbkMemo::Private::nextWord(qint64 pos) const
{
    while (pos < size() && wordUnit(pos))
        pos = nextPos(pos);
    while (pos < size() && !wordUnit(pos))
        pos = nextPos(pos);
    return pos;
}

qint64 GbkMemo::Private::prevWord(qint64 pos) const
{
    while (pos > 0 && !wordUnit(prevPos(pos)))
        pos = prevPos(pos);
    while (pos > 0 && wordUnit(prevPos(pos)))
        pos = prevPos(pos);
    return pos;
}

QString GbkMemo::Private::decode(qint64 from, qint64 to) const
{
    constexpr qint64 kSlice = qint64(4) << 20;
    GbkDecoder decoder;
    decoder.reserve(to - from);
    for (qint64 p = from; p < to; p += kSlice)
        decoder.add(store.bytes(p, std::min(kSlice, to - p)));
    return decoder.take();
}

int GbkMemo::Private::charOffsetInRow(qint64 pos) const
{
    const qint64 start = rows.start(rows.rowOf(pos));
    return int(FromGbk(store.bytes(start, pos - start)).size());
}

void GbkMemo::Private::appendWhole(QByteArrayView bytes, bool hex)
{
    if (widthChanged())
        relayoutAll();
    // A character split across two appends is told with the second.
    const qint64 from = chars.countedEnd();
    model.append(m(), bytes, hex ? TextModel::Form::Hex : TextModel::Form::Text);
    // What was typed before received text cannot be taken back from behind it.
    history.clear();
    // The text holds the bytes now: a failure to allocate from here on must not reach the
    // link, which would take it for a failed append and show the bytes again.
    try {
        received(from);
        resetCaret();
    } catch (const std::bad_alloc &) {
        first = 0;
        anchor = caret = 0;
    }
}
