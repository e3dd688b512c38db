/*
 * Draws a view over GBK bytes, answers for its text and positions, replaces or appends text, and
 * handles paint, resize, focus and timer events. The state is in Private: changes go through its
 * model, and the store, character counts and row index are read back from it. After an edit, rows
 * further on may still be estimates, so painting, lineOfPosition() and positionToPoint() have the
 * rows they need made exact first. Timers run the deferred work: coalesced repaints, slices of
 * layout, announcements and the caret's blinking.
 */
#include "present/gbkmemo.h"

#include "present/gbkmemo_p.h"

#include "base/eventguard.h"
#include "present/gbkmemoaccessible.h"

#include <QAccessible>
#include <QPainter>
#include <climits>

using namespace gbkmemo;

GbkMemo::GbkMemo(QWidget *parent)
    : QAbstractScrollArea(parent)
    , d(new Private(this))
{
    // The static's initializer runs once per process, so further memos do not install the factory
    // again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(gbkMemoAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);

    // Must come before the first relayout: m() dereferences metrics, and rows are wrapped by its
    // widths.
    d->metrics = std::make_unique<TextMetrics>(font());
    // A bar that is always there cannot change the width rows wrap at by coming and going.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    d->model.relayout(d->m(), d->textWidth());
    d->syncScrollBar();
}

GbkMemo::~GbkMemo()
{
    delete d;
}

QByteArray GbkMemo::text() const
{
    return d->store.bytes(0, d->store.size());
}

BytePieces GbkMemo::textPieces() const
{
    return d->store.pieces();
}

qsizetype GbkMemo::textLength() const
{
    return d->store.size();
}

QString GbkMemo::plainText() const
{
    return d->decode(0, d->size());
}

void GbkMemo::setPlainText(const QString &text)
{
    setText(typedBytes(text));
}

bool GbkMemo::textEquals(QByteArrayView text) const
{
    return d->store.equals(text);
}

void GbkMemo::setText(QByteArrayView text)
{
    const qsizetype zero = text.indexOf('\0');
    // The rows take the view's width first, while the text may still be short: then the new
    // text is laid out once, and a failure leaves the old one in place.
    if (d->widthChanged())
        d->model.relayout(d->m(), d->textWidth());
    // Throws before anything below is reset, so on failure the history, caret and announcement
    // start still fit the old text. After success they would be offsets into text that is gone.
    // For "ab", a zero byte and "cd", only "ab" goes in.
    d->model.replace(d->m(), 0, d->size(), zero < 0 ? text : text.first(zero));
    d->history.clear();
    d->unannounced = -1;
    d->announceTimer.stop();
    d->anchor = d->caret = 0;
    d->first = 0;
    d->desiredX = -1;
    // The text is in place: the view catches up with it at its next turn if memory is short.
    try {
        d->scheduleLayout();
        d->changed();
    } catch (const std::bad_alloc &) {
    }
}

void GbkMemo::appendText(QByteArrayView text)
{
    if (text.isEmpty())
        return;
    // Received text is scanned once for zero bytes, which are not shown.
    if (text.contains('\0'))
        d->appendWhole(withoutZeros(text), false);
    else
        d->appendWhole(text, false);
}

void GbkMemo::appendHex(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    // Zero bytes need no skipping here: each becomes the visible digits "00 ".
    d->appendWhole(bytes, true);
}

void GbkMemo::clear()
{
    setText({});
}

qsizetype GbkMemo::selectionStart() const
{
    return d->selStart();
}

qsizetype GbkMemo::selectionEnd() const
{
    return d->selEnd();
}

qsizetype GbkMemo::caretPosition() const
{
    return d->caret;
}

bool GbkMemo::hasSelectedText() const
{
    return d->anchor != d->caret;
}

QByteArray GbkMemo::selectedText() const
{
    return d->store.bytes(d->selStart(), d->selEnd() - d->selStart());
}

// The anchor may lie after the caret: setSelection(9, 3) selects [3, 9) with the caret at 3, given
// that both are character boundaries.
void GbkMemo::setSelection(qsizetype anchor, qsizetype caret)
{
    d->exactTo(std::max<qint64>(anchor, caret));
    d->anchor = d->snap(anchor);
    d->caret = d->snap(caret);
    d->desiredX = -1;
    d->history.seal();
    d->restartBlink();
    d->changed();
}

void GbkMemo::ensureCaretVisible()
{
    d->scrollToCaret();
}

int GbkMemo::firstVisibleLine() const
{
    // first can be past the end once rows have gone: with 100 rows, 20 of them visible, a first of
    // 90 gives 80. maxFirst() is never below 0, so the clamp's range is valid.
    return std::clamp(d->first, 0, d->maxFirst());
}

int GbkMemo::lineCount() const
{
    return d->rows.count();
}

int GbkMemo::visibleLineCount() const
{
    return d->visibleRows();
}

bool GbkMemo::layoutPending() const
{
    return d->rows.pending();
}

int GbkMemo::lineOfPosition(qsizetype pos) const
{
    // Lays out what is pending up to pos, since rowOf() could otherwise answer from an estimate.
    // So this const method can change the row index, through d.
    d->exactTo(pos);
    return d->rows.rowOf(std::clamp<qint64>(pos, 0, d->size()));
}

qsizetype GbkMemo::characterCount() const
{
    return d->chars.count(d->store);
}

qsizetype GbkMemo::characterOffset(qsizetype pos) const
{
    return d->chars.charsBefore(d->store, pos);
}

qsizetype GbkMemo::characterPosition(qsizetype offset) const
{
    return d->chars.position(d->store, offset);
}

QString GbkMemo::characters(qsizetype from, qsizetype to) const
{
    from = std::clamp<qsizetype>(from, 0, characterCount());
    // Clamped from below by the new from, so a reversed range comes out empty: of 10 characters,
    // (8, 3) becomes (8, 8).
    to = std::clamp<qsizetype>(to, from, characterCount());
    return CharCounts::text(d->store, characterPosition(from), characterPosition(to));
}

// Tells the text from unannounced up to the last counted character, once as an accessibility event
// and once as a signal. The start is taken and reset to -1 first.
void GbkMemo::Private::announce()
{
    announceTimer.stop();
    const qint64 from = unannounced;
    // A lead byte at the end waits to be told with its trail byte.
    const qint64 stop = chars.countedEnd();
    unannounced = -1;
    // Nothing whole to tell yet. If a lone lead byte is what waits, its start is kept: in 10 bytes
    // ending in one, from and stop are both 9, and 9 is stored again.
    if (from < 0 || from >= stop) {
        if (from >= 0 && from < size())
            unannounced = from;
        return;
    }
    const qint64 at = chars.charsBefore(store, from);
    // What lies past the limit is dropped, not put off, as unannounced is already reset: from
    // character 100 with 10000 counted, only 100 to 4195 are told.
    const qint64 end = std::min(chars.charsBefore(store, stop), at + kAnnounceLimit);
    const QString text = q->characters(at, end);
    // Offsets to assistive technology are ints: text past them is not told there, where its
    // offset would wrap.
    if (end <= INT_MAX) {
        QAccessibleTextInsertEvent event(q, int(at), text);
        QAccessible::updateAccessibility(&event);
    }
    // Its offset is a qsizetype, so the signal goes out even where the event was held back.
    emit q->textAnnounced(at, text);
}

// A row above the view gives a negative y: row 5 with row 7 first and a line height of 16 is at
// -32. The clamp and exactTo() must come before rowOf(), which needs a position in the text and an
// exact row.
QPoint GbkMemo::positionToPoint(qsizetype pos) const
{
    pos = std::clamp<qint64>(pos, 0, d->size());
    d->exactTo(pos);
    const int row = d->rows.rowOf(pos);
    return {kMargin + d->xOf(pos), (row - firstVisibleLine()) * d->m().lineHeight};
}

// Walks the row's units once, gathering the drawable text and a mark per unit, then draws three
// runs by those marks: before the selection, the selection on its highlight, and after it.
void GbkMemo::Private::paintRow(QPainter &p, int row, int y, bool showSelection) const
{
    const qint64 start = rows.start(row);
    const qint64 end = rows.end(row, store);
    QString text;
    text.reserve(int(end - start));
    // Unit boundaries: byte position, x and index into text.
    struct Mark
    {
        qint64 pos;
        int x;
        int index;
    };
    std::vector<Mark> marks;
    marks.reserve(size_t(end - start) + 1);
    int x = 0;
    bool endsWithBreak = false;
    for (qint64 pos = start; pos < end;) {
        const TextUnit u = unitAt(store, pos, m());
        marks.push_back({pos, x, int(text.size())});
        // The break gets a mark but no text, so marks.back() is the break's own position and x,
        // which the highlight below relies on.
        if (u.kind == TextUnit::Break) {
            endsWithBreak = true;
            break;
        }
        // A unit still waiting for its next byte has a mark, so the caret's positions hold, but
        // takes no room.
        if (u.kind != TextUnit::Pending) {
            text.append(QChar(u.ch));
            x += u.advance;
        }
        pos += u.len;
    }
    // Closes a row that has no break. Either way marks is never empty, so markOf() can fall back
    // on its last entry.
    if (!endsWithBreak)
        marks.push_back({end, x, int(text.size())});

    const QPalette &pal = q->palette();
    const int baseline = y + m().ascent;
    // The selection cut to this row: for row [100, 110) and selection [104, 120), a is 104 and b
    // is 110. With none to show, or none on this row, a equals b.
    qint64 a = showSelection ? std::clamp(selStart(), start, end) : start;
    qint64 b = showSelection ? std::clamp(selEnd(), start, end) : start;
    auto markOf = [&](qint64 pos) {
        for (const Mark &mk : marks)
            if (mk.pos >= pos)
                return mk;
        return marks.back();
    };
    const Mark ma = markOf(a);
    const Mark mb = markOf(b);
    auto draw = [&](int from, int to, int atX, const QColor &color) {
        if (to <= from)
            return;
        p.setPen(color);
        p.drawText(QPointF(kMargin + atX, baseline), text.mid(from, to - from));
    };
    draw(0, ma.index, 0, pal.color(QPalette::Text));
    if (a < b
        || (showSelection && endsWithBreak && selStart() <= marks.back().pos
            && selEnd() > marks.back().pos)) {
        int right = mb.x;
        // A selected line break shows as a blank's width of highlight.
        if (endsWithBreak && selEnd() > marks.back().pos && selStart() <= marks.back().pos)
            right = marks.back().x + m().space;
        p.fillRect(
            QRect(kMargin + ma.x, y, right - ma.x, m().lineHeight), pal.color(QPalette::Highlight));
        draw(ma.index, mb.index, ma.x, pal.color(QPalette::HighlightedText));
    }
    // When a equals b, ma and mb are the same mark, so this call and the first draw the whole row
    // between them, with nothing drawn twice.
    draw(mb.index, int(text.size()), mb.x, pal.color(QPalette::Text));
}

void GbkMemo::paintEvent(QPaintEvent *)
{
    Guarded([&] {
        // Before anything is measured: the first row, the rows drawn and the caret's place all
        // come from the row index.
        d->exactAround();
        QPainter p(viewport());
        p.fillRect(viewport()->rect(), palette().color(QPalette::Base));
        p.setFont(font());
        const int lh = d->m().lineHeight;
        const int height = viewport()->height();
        const int first = firstVisibleLine();
        // The selection shows only while the view has the focus.
        const bool showSelection = hasFocus() && hasSelectedText();
        // Runs while a row's top is in view, so a last row that fits only in part is drawn too: at
        // height 50 and line height 16, four rows.
        for (int row = first, y = 0; row < d->rows.count() && y < height; ++row, y += lh)
            d->paintRow(p, row, y, showSelection);
        if (hasFocus()) {
            const QPoint at = positionToPoint(d->caret);
            // Text being composed is not in the store. It is painted over the row from the caret
            // on, on a cleared background, and stands in for the caret.
            if (!d->preedit.isEmpty()) {
                const int w = fontMetrics().horizontalAdvance(d->preedit);
                p.fillRect(QRect(at.x(), at.y(), w, lh), palette().color(QPalette::Base));
                QFont underlined = font();
                underlined.setUnderline(true);
                p.setFont(underlined);
                p.setPen(palette().color(QPalette::Text));
                p.drawText(QPointF(at.x(), at.y() + d->m().ascent), d->preedit);
                p.setFont(font());
            } else if (d->caretShown) {
                p.fillRect(QRect(at.x(), at.y(), 1, lh), palette().color(QPalette::Text));
            }
        }
    });
}

void GbkMemo::resizeEvent(QResizeEvent *event)
{
    Guarded([&] {
        QAbstractScrollArea::resizeEvent(event);
        // Only the width decides where rows wrap; a new height changes just how many are in view,
        // which needs no new layout.
        if (d->textWidth() != d->rows.width())
            d->relayoutAll();
        else
            d->changed();
    });
}

void GbkMemo::changeEvent(QEvent *event)
{
    Guarded([&] {
        QAbstractScrollArea::changeEvent(event);
        if (event->type() == QEvent::FontChange) {
            // The new metrics must be in place before the relayout, which measures with them.
            d->metrics = std::make_unique<TextMetrics>(font());
            d->relayoutAll();
        } else if (event->type() == QEvent::PaletteChange) {
            viewport()->update();
        }
    });
}

void GbkMemo::focusInEvent(QFocusEvent *e)
{
    QAbstractScrollArea::focusInEvent(e);
    d->restartBlink();
    // The selection is drawn only with the focus, so the whole viewport is repainted, not just the
    // caret.
    viewport()->update();
}

void GbkMemo::focusOutEvent(QFocusEvent *e)
{
    QAbstractScrollArea::focusOutEvent(e);
    d->history.seal();
    d->blinkTimer.stop();
    // Stopping the timer alone could leave the caret marked as shown.
    d->caretShown = false;
    viewport()->update();
}

// Tells the memo's four timers apart by id; any other id belongs to the base class and is passed
// on.
void GbkMemo::timerEvent(QTimerEvent *e)
{
    Guarded([&] {
        if (e->timerId() == d->flushTimer.timerId()) {
            d->flush();
        } else if (e->timerId() == d->announceTimer.timerId()) {
            d->announce();
        } else if (e->timerId() == d->layoutTimer.timerId()) {
            d->layoutSlice();
        } else if (e->timerId() == d->blinkTimer.timerId()) {
            d->caretShown = !d->caretShown;
            viewport()->update();
        } else {
            QAbstractScrollArea::timerEvent(e);
        }
    });
}

// The bar's value is a row index, taken as the new first row. The view is repainted whole rather
// than shifted by the given distances. While syncing is set, the bar's move leaves first alone.
void GbkMemo::scrollContentsBy(int, int)
{
    if (d->syncing)
        return;
    d->first = verticalScrollBar()->value();
    viewport()->update();
}
