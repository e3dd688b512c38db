/*
 * Draws and edits a scrolling, wrapped view of GBK text whose positions are byte offsets into one
 * TextStore. An edit changes the store first, then the row index, then the caret and anchor, and
 * ends in a repaint that is held to one a frame. Keys, mouse, input method and accessibility calls
 * are turned into positions and meet in a few shared helpers that move the caret or replace a
 * range. Those helpers find a row start and walk forward unit by unit, so the row index has to
 * match the store before any of them runs. The accessibility object holds no text of its own and
 * converts between byte offsets and character offsets on each call.
 */
#include "present/receivememo.h"

#include "present/gbk.h"
#include "present/receivelayout.h"
#include "present/textstore.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBasicTimer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <memory>

namespace {

// Room between the frame and the text, as an edit control leaves it.
constexpr int kMargin = 2;
// Appends come faster than anyone can read; the view repaints at most this often (ms).
constexpr int kFrameMs = 16;
// What the input method may read of a selection at most; a view may hold hundreds of MiB.
constexpr qint64 kImSelectionLimit = 4096;

// Returns a compacted copy, so that a, zero, b becomes two bytes. The full size is reserved up
// front because the result can't be longer than the input.
QByteArray withoutZeros(QByteArrayView bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    for (char c : bytes)
        if (c != '\0')
            out.append(c);
    return out;
}

// Clipboard and input method text to the view's bytes: lines end in CR LF as Enter makes
// them, and a zero character is dropped since it cannot be part of the text.
QByteArray typedBytes(QString text)
{
    text.remove(QChar(0));
    // CR LF is folded to LF before LF is widened, or an existing CR LF would end up as CR CR LF.
    // "a\r\nb\n" becomes "a\nb\n" and then "a\r\nb\r\n"; a CR with no LF after it passes through
    // unchanged.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return ToGbk(text);
}

} // namespace

// State and logic behind the view. The selection is the span between anchor and caret, in either
// order, and is empty when they are equal; the caret is the end that moves.
struct ReceiveMemo::Private
{
    ReceiveMemo *q;
    TextStore store;
    std::unique_ptr<TextMetrics> metrics;
    // Valid for one combination of store contents, metrics and width. A change to any of them must
    // be followed by a layout before positions are looked up.
    RowIndex rows;
    qint64 anchor = 0;
    qint64 caret = 0;
    // Top row of the view. It may lie past the last valid top row until syncScrollBar clamps it,
    // so firstVisibleLine clamps it again on reading.
    int first = 0;
    // The x that a run of vertical moves aims for, measured from the left edge of the text, or -1
    // when the next vertical move should take it from the caret.
    int desiredX = -1;
    QString preedit;
    bool caretShown = false;
    // Set while syncScrollBar changes the bar, so that scrollContentsBy doesn't take those changes
    // for the user's scrolling.
    bool syncing = false;
    bool dragging = false;
    QBasicTimer blinkTimer;
    QBasicTimer flushTimer;
    // Not valid before the first flush, which changed() treats as a whole frame gone by.
    QElapsedTimer sinceFlush;

    explicit Private(ReceiveMemo *memo)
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
        // The vertical bar is always shown, so its width is always taken off. Contents 300 wide
        // with a bar of 17 leave 300 - 17 - 4 = 279. A very narrow view can give a negative
        // result, which RowIndex::setWidth raises to 1.
        const int bar = q->verticalScrollBar()->sizeHint().width();
        return q->contentsRect().width() - bar - 2 * kMargin;
    }
    // Counts whole rows: a height of 50 with rows of 16 gives 3. The minimum of 1 keeps page steps
    // and caret scrolling moving in a view lower than one row.
    int visibleRows() const { return std::max(1, q->contentsRect().height() / m().lineHeight); }
    // The top row that puts the last row at the bottom: 10 rows with 3 visible give 7, and text
    // that fits gives 0.
    int maxFirst() const { return std::max(0, rows.count() - visibleRows()); }

    // A hidden view gets no resize events; its width is checked before each layout instead.
    bool widthChanged() const { return std::max(1, textWidth()) != rows.width(); }

    void relayoutAll()
    {
        // Taken from the old layout before reset() replaces it. Row numbers mean nothing after a
        // new wrap, but the byte offset does, so the row that now holds it becomes the top and the
        // reader stays near the same text.
        const qint64 top = rows.start(std::min(first, rows.count() - 1));
        rows.setWidth(textWidth());
        rows.reset(store, m());
        first = std::min(rows.rowOf(top), maxFirst());
        changed();
    }

    // Coalesces the repaints of a flood of appends into at most one a frame.
    void changed()
    {
        // The flush already scheduled reads the state when it fires, so it covers this change as
        // well.
        if (flushTimer.isActive())
            return;
        // With 5 ms gone since the last flush the timer runs for the remaining 11; after 16 or
        // more the repaint is requested at once.
        const qint64 since = sinceFlush.isValid() ? sinceFlush.elapsed() : kFrameMs;
        if (since >= kFrameMs)
            flush();
        else
            flushTimer.start(int(kFrameMs - since), q);
    }

    void flush()
    {
        // QBasicTimer repeats, so stopping it here is what makes it fire once per schedule.
        flushTimer.stop();
        sinceFlush.start();
        syncScrollBar();
        q->viewport()->update();
        // Lets the input method ask again for the cursor rectangle, so its candidate window can
        // follow the caret.
        if (q->hasFocus())
            q->updateMicroFocus();
    }

    void syncScrollBar()
    {
        QScrollBar *bar = q->verticalScrollBar();
        // setRange can already move the bar's value when the range shrinks, before setValue gives
        // it the right one. Both can call scrollContentsBy, so the flag has to cover the whole
        // sequence.
        syncing = true;
        first = std::clamp(first, 0, maxFirst());
        bar->setRange(0, maxFirst());
        bar->setPageStep(visibleRows());
        bar->setSingleStep(1);
        bar->setValue(first);
        syncing = false;
    }

    // Shared by replacing the text and by both kinds of append: all of them leave the caret and
    // the top row at the start of the text and drop the selection.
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
        // A position may fall inside a double-byte character or a CR LF, which can't be told from
        // the byte alone. A row start is a known boundary, so the walk begins there and returns
        // the last boundary not past pos. With a one-byte unit at 0 and a double-byte one at 1,
        // position 2 snaps to 1.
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
        // Steps over a whole unit, so a CR LF or a double-byte character counts as one move.
        return pos >= size() ? size() : pos + unitAt(store, pos, m()).len;
    }
    qint64 prevPos(qint64 pos) const
    {
        if (pos <= 0)
            return 0;
        // GBK can't be read backwards, since a trail byte may have the value of an ordinary
        // character or of a lead byte. The row is looked up for pos - 1 because a position at a
        // row start belongs to that row, while the unit before it ends the previous one.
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
        // A wrapped row holding "abcd" from 0, with the next row at 4, gives 3. The last row has
        // no row after it to draw the caret on, so it gives the end of the text.
        return row + 1 < rows.count() ? last : end;
    }
    int xOf(qint64 pos) const
    {
        // A position exactly at a wrap belongs to the later row, so its x is 0.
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
        // Points above the first row or below the last one land on the nearest row.
        row = std::clamp(row, 0, rows.count() - 1);
        const qint64 limit = rowLimit(row);
        qint64 p = rows.start(row);
        int left = 0;
        while (p < limit) {
            const TextUnit u = unitAt(store, p, m());
            // Picks the nearer edge of the unit, with the half rounded up: an advance of 7 gives
            // 4, so x offsets 0 to 3 fall before the unit and 4 and up go on to the next.
            if (x < left + u.advance / 2 + (u.advance & 1))
                return p;
            left += u.advance;
            p += u.len;
        }
        return limit;
    }
    qint64 posAtPoint(QPoint point) const
    {
        // Integer division rounds towards zero, which would put points just above the view on its
        // top row. The negative branch rounds down instead: with rows of 16, y of -1 and -16 give
        // one row above and -17 gives two. This is what lets a drag past the upper edge scroll.
        const int row = first
            + (point.y() >= 0 ? point.y() / m().lineHeight
                              : -1 - (-point.y() - 1) / m().lineHeight);
        return posInRow(row, point.x() - kMargin);
    }

    // Edits.
    void replace(qint64 from, qint64 to, QByteArrayView bytes)
    {
        // The lengths used below come from the cleaned bytes, because the row index and the caret
        // must agree with what the store received.
        const QByteArray clean = withoutZeros(bytes);
        if (from == to && clean.isEmpty())
            return;
        // In each branch the store changes before the layout, which reads the new text. A changed
        // width makes all row starts stale, so the partial updates below can't be used then.
        if (widthChanged()) {
            store.remove(from, to - from);
            store.insert(from, clean);
            relayoutAll();
        } else if (from == size() && to == size()) {
            // An insertion at the very end can't affect earlier rows, so laying out from the last
            // row is enough.
            store.append(clean);
            rows.appended(store, m());
        } else {
            store.remove(from, to - from);
            store.insert(from, clean);
            // The removed and inserted lengths let the index shift the rows after the edit rather
            // than lay them all out again.
            rows.edited(store, m(), from, to - from, clean.size());
        }
        // Leaves an empty selection just after the inserted bytes, or at the cut when nothing was
        // inserted.
        anchor = caret = from + clean.size();
        desiredX = -1;
        scrollToCaret();
    }
    void replaceSelection(QByteArrayView bytes) { replace(selStart(), selEnd(), bytes); }

    void moveTo(qint64 pos, bool keepAnchor, bool keepX = false)
    {
        // Clamps to the text but doesn't look for a unit boundary, so callers have to pass one.
        // Keeping the anchor extends the selection; keeping x is for vertical moves.
        caret = std::clamp<qint64>(pos, 0, size());
        if (!keepAnchor)
            anchor = caret;
        if (!keepX)
            desiredX = -1;
        scrollToCaret();
    }
    void scrollToCaret()
    {
        // Scrolls by the least that shows the row. With first at 5 and 10 rows visible, a caret on
        // row 17 sets first to 17 - 10 + 1 = 8.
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
        // Shows the caret at once after each move, so it doesn't vanish in the dark half of a
        // blink while the user types. A flash time of zero or less means no blinking, and the
        // caret then stays on.
        caretShown = q->hasFocus();
        const int flash = QGuiApplication::styleHints()->cursorFlashTime();
        if (q->hasFocus() && flash > 0)
            blinkTimer.start(flash / 2, q);
        else
            blinkTimer.stop();
    }

    bool wordUnit(qint64 pos) const
    {
        // Needs a position before the end of the text, since a byte is read there. Double-byte
        // characters count as parts of a word, as does a byte still waiting for its successor.
        const TextUnit u = unitAt(store, pos, m());
        return u.kind != TextUnit::Space && u.kind != TextUnit::Break;
    }
    qint64 nextWord(qint64 pos) const
    {
        // Leaves the current word, then skips the blanks and line breaks after it: in "ab  cd",
        // position 1 goes to 4. From a blank the first loop does nothing.
        while (pos < size() && wordUnit(pos))
            pos = nextPos(pos);
        while (pos < size() && !wordUnit(pos))
            pos = nextPos(pos);
        return pos;
    }
    qint64 prevWord(qint64 pos) const
    {
        // The mirror of nextWord, with the loops swapped: blanks first, then the word before them.
        // In "ab  cd", position 5 goes to 4, and 4 goes to 0.
        while (pos > 0 && !wordUnit(prevPos(pos)))
            pos = prevPos(pos);
        while (pos > 0 && wordUnit(prevPos(pos)))
            pos = prevPos(pos);
        return pos;
    }

    bool handleNavigation(QKeyEvent *e);
    void paintRow(QPainter &p, int row, int y, bool showSelection) const;
    int charOffsetInRow(qint64 pos) const
    {
        // Offsets are counted in decoded characters from the row start, which is also where the
        // surrounding text given to the input method begins. The two have to keep the same origin.
        const qint64 start = rows.start(rows.rowOf(pos));
        return int(FromGbk(store.bytes(start, pos - start)).size());
    }
};

// The view's text for screen readers and test tools: value, caret and selection, with offsets
// in characters as the accessibility interfaces count them.
class ReceiveMemoAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit ReceiveMemoAccessible(QWidget *w)
        : QAccessibleWidget(w, QAccessible::EditableText)
    {
    }

    void *interface_cast(QAccessible::InterfaceType t) override
    {
        // The class has two bases, so the text interface lies at a different address from the
        // object itself. The cast must be made before the pointer becomes void, which loses the
        // type.
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.editable = true;
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return memo()->plainText();
        return QAccessibleWidget::text(t);
    }
    void setText(QAccessible::Text t, const QString &text) override
    {
        if (t == QAccessible::Value)
            memo()->setPlainText(text);
        else
            QAccessibleWidget::setText(t, text);
    }

    void selection(int index, int *start, int *end) const override
    {
        *start = *end = 0;
        // There is at most one selection, so any other index reports 0 to 0.
        if (index == 0 && memo()->hasSelectedText()) {
            *start = chars(memo()->selectionStart());
            *end = chars(memo()->selectionEnd());
        }
    }
    int selectionCount() const override { return memo()->hasSelectedText() ? 1 : 0; }
    // The view holds a single selection, so adding one replaces the one before.
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override
    {
        // Collapses both ends onto the caret, which therefore stays where it is.
        memo()->setSelection(memo()->caretPosition(), memo()->caretPosition());
    }
    void setSelection(int, int start, int end) override
    {
        memo()->setSelection(bytes(start), bytes(end));
    }
    int cursorPosition() const override { return chars(memo()->caretPosition()); }
    void setCursorPosition(int position) override
    {
        const qsizetype pos = bytes(position);
        memo()->setSelection(pos, pos);
    }
    QString text(int start, int end) const override
    {
        return memo()->plainText().mid(start, end - start);
    }
    int characterCount() const override { return int(memo()->plainText().size()); }
    QRect characterRect(int offset) const override
    {
        // The point is relative to the viewport, so the viewport and not the memo has to map it to
        // the screen. The rectangle is one pixel wide, at the character's left edge.
        const QPoint p = memo()->positionToPoint(bytes(offset));
        const QPoint global = memo()->viewport()->mapToGlobal(p);
        return QRect(global, QSize(1, memo()->fontMetrics().height()));
    }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int start, int) override
    {
        // Setting a selection doesn't scroll, hence the second call. As a side effect the caret
        // moves and any selection is dropped.
        setCursorPosition(start);
        memo()->ensureCaretVisible();
    }
    QString attributes(int offset, int *start, int *end) const override
    {
        *start = *end = offset;
        return QString();
    }

private:
    ReceiveMemo *memo() const { return static_cast<ReceiveMemo *>(widget()); }
    // Decodes everything before the position and counts the result, so the cost grows with the
    // offset and with the copy of the text. After one double-byte character, byte offset 2 is
    // character offset 1.
    int chars(qsizetype pos) const { return int(FromGbk(memo()->text().left(pos)).size()); }
    qsizetype bytes(int chars) const
    {
        // The inverse of chars(): encodes the leading characters and takes their length. Negative
        // offsets are raised to 0 because QString::left returns the whole string for them.
        return ToGbk(memo()->plainText().left(std::max(0, chars))).size();
    }
};

namespace {

// Qt offers objects by class name; a null result lets it go on to other factories. The widget
// check has to come before the cast.
QAccessibleInterface *memoAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("ReceiveMemo") && object && object->isWidgetType())
        return new ReceiveMemoAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

ReceiveMemo::ReceiveMemo(QWidget *parent)
    : QAbstractScrollArea(parent)
    , d(new Private(this))
{
    // A local static is initialized once, so the factory is installed with the first view and not
    // again for later ones.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(memoAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);

    // Has to exist before syncScrollBar below, which divides by the line height.
    d->metrics = std::make_unique<TextMetrics>(font());
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setAccessibleName(QStringLiteral("接收区"));
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    d->rows.setWidth(d->textWidth());
    d->syncScrollBar();
}

ReceiveMemo::~ReceiveMemo()
{
    delete d;
}

QByteArray ReceiveMemo::text() const
{
    return d->store.bytes(0, d->store.size());
}

qsizetype ReceiveMemo::textLength() const
{
    return d->store.size();
}

QString ReceiveMemo::plainText() const
{
    return FromGbk(text());
}

void ReceiveMemo::setPlainText(const QString &text)
{
    setText(ToGbk(text));
}

bool ReceiveMemo::textEquals(QByteArrayView text) const
{
    return d->store.equals(text);
}

void ReceiveMemo::setText(QByteArrayView text)
{
    // Text ends at its first zero here, while appendText drops zeros and keeps what follows: "ab",
    // zero, "cd" gives "ab" when set and "abcd" when appended.
    const qsizetype zero = text.indexOf('\0');
    d->store.clear();
    d->store.append(zero < 0 ? text : text.first(zero));
    // No check for a changed width is needed, since everything is laid out anew anyway.
    d->rows.setWidth(d->textWidth());
    d->rows.reset(d->store, d->m());
    d->resetCaret();
}

void ReceiveMemo::appendText(QByteArrayView text)
{
    if (text.isEmpty())
        return;
    // Text without a zero goes to the store directly, sparing the filtered copy.
    if (text.contains('\0'))
        d->store.append(withoutZeros(text));
    else
        d->store.append(text);
    // The new text is in the store by now, so a full layout covers it too and takes the place of
    // the incremental one.
    if (d->widthChanged())
        d->relayoutAll();
    else
        d->rows.appended(d->store, d->m());
    d->resetCaret();
}

void ReceiveMemo::appendHex(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    // Read before the append, because the row index needs to know where the new hex text begins.
    // Zero bytes aren't filtered here: they are shown as digits and don't enter the text as zeros.
    const qint64 oldSize = d->store.size();
    d->store.appendHex(bytes);
    if (d->widthChanged())
        d->relayoutAll();
    else
        d->rows.appendedHex(d->store, d->m(), oldSize, bytes);
    d->resetCaret();
}

void ReceiveMemo::clear()
{
    setText({});
}

qsizetype ReceiveMemo::selectionStart() const
{
    return d->selStart();
}

qsizetype ReceiveMemo::selectionEnd() const
{
    return d->selEnd();
}

qsizetype ReceiveMemo::caretPosition() const
{
    return d->caret;
}

bool ReceiveMemo::hasSelectedText() const
{
    return d->anchor != d->caret;
}

QByteArray ReceiveMemo::selectedText() const
{
    return d->store.bytes(d->selStart(), d->selEnd() - d->selStart());
}

void ReceiveMemo::setSelection(qsizetype anchor, qsizetype caret)
{
    // Callers may pass any offset, so both ends are snapped to unit boundaries. The anchor may lie
    // after the caret, and the view doesn't scroll.
    d->anchor = d->snap(anchor);
    d->caret = d->snap(caret);
    d->desiredX = -1;
    d->restartBlink();
    d->changed();
}

void ReceiveMemo::ensureCaretVisible()
{
    d->scrollToCaret();
}

int ReceiveMemo::firstVisibleLine() const
{
    // The stored top row can be out of range between a change and the flush that follows it, so
    // painting and positionToPoint both go through this clamp and agree.
    return std::clamp(d->first, 0, d->maxFirst());
}

int ReceiveMemo::lineCount() const
{
    return d->rows.count();
}

int ReceiveMemo::visibleLineCount() const
{
    return d->visibleRows();
}

int ReceiveMemo::lineOfPosition(qsizetype pos) const
{
    return d->rows.rowOf(std::clamp<qint64>(pos, 0, d->size()));
}

QPoint ReceiveMemo::positionToPoint(qsizetype pos) const
{
    pos = std::clamp<qint64>(pos, 0, d->size());
    const int row = d->rows.rowOf(pos);
    // The y is relative to the top visible row: row 7 with row 5 on top and rows of 16 gives 32.
    // Rows above the view give negative values.
    return {kMargin + d->xOf(pos), (row - firstVisibleLine()) * d->m().lineHeight};
}

QMenu *ReceiveMemo::createStandardContextMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    const bool selected = hasSelectedText();
    // Enabled states are fixed when the menu is built and don't follow later changes of the
    // selection or the clipboard.
    auto add = [&](const QString &text, const char *name, QKeySequence::StandardKey key,
                   void (ReceiveMemo::*slot)(), bool enabled) {
        QAction *action = menu->addAction(text, this, slot);
        action->setObjectName(QLatin1String(name));
        action->setShortcut(key);
        action->setEnabled(enabled);
    };
    const QMimeData *clip = QGuiApplication::clipboard()->mimeData();
    add(QStringLiteral("剪切(&T)"), "cut", QKeySequence::Cut, &ReceiveMemo::cut, selected);
    add(QStringLiteral("复制(&C)"), "copy", QKeySequence::Copy, &ReceiveMemo::copy, selected);
    add(QStringLiteral("粘贴(&P)"), "paste", QKeySequence::Paste, &ReceiveMemo::paste,
        clip && clip->hasText());
    add(QStringLiteral("删除(&D)"), "delete", QKeySequence::Delete, &ReceiveMemo::deleteSelection,
        selected);
    menu->addSeparator();
    add(QStringLiteral("全选(&A)"), "selectAll", QKeySequence::SelectAll, &ReceiveMemo::selectAll,
        d->size() > 0);
    return menu;
}

void ReceiveMemo::copy()
{
    if (hasSelectedText())
        QGuiApplication::clipboard()->setText(FromGbk(selectedText()));
}

void ReceiveMemo::cut()
{
    // The copy has to come first, as deleting empties the selection. With nothing selected both
    // calls do nothing, so the clipboard is kept.
    copy();
    deleteSelection();
}

void ReceiveMemo::paste()
{
    const QString text = QGuiApplication::clipboard()->text();
    // A clipboard without text leaves the selection as it is rather than deleting it.
    if (!text.isEmpty())
        d->replaceSelection(typedBytes(text));
}

void ReceiveMemo::deleteSelection()
{
    if (hasSelectedText())
        d->replaceSelection({});
}

void ReceiveMemo::selectAll()
{
    d->anchor = 0;
    // The caret goes to the end, so the view scrolls there.
    d->moveTo(d->size(), true);
}

bool ReceiveMemo::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // The view's own keys win over window shortcuts, as in any edit control.
        auto *key = static_cast<QKeyEvent *>(event);
        const bool plainText = !key->text().isEmpty() && key->text().at(0).isPrint()
            && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
        if (plainText || key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut)
            || key->matches(QKeySequence::Paste) || key->matches(QKeySequence::SelectAll)
            || key->matches(QKeySequence::Delete) || key->key() == Qt::Key_Backspace
            || key->key() == Qt::Key_Home || key->key() == Qt::Key_End || key->key() == Qt::Key_Left
            || key->key() == Qt::Key_Right || key->key() == Qt::Key_Up
            || key->key() == Qt::Key_Down) {
            // Accepting this event makes Qt deliver the key as an ordinary key press instead of
            // triggering a shortcut.
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void ReceiveMemo::Private::paintRow(QPainter &p, int row, int y, bool showSelection) const
{
    // Measures the row first, noting where each unit begins, then draws up to three pieces:
    // before, inside and after the selection. Each drawn unit adds one QChar, so the index in a
    // mark can be used directly to cut the text.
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
    // One mark for each unit and one for the row's end. Units of one and two bytes with advances 8
    // and 16, from position 0, give marks at 0, 1 and 3 with x of 0, 8 and 24.
    marks.reserve(size_t(end - start) + 1);
    int x = 0;
    bool endsWithBreak = false;
    for (qint64 pos = start; pos < end;) {
        const TextUnit u = unitAt(store, pos, m());
        marks.push_back({pos, x, int(text.size())});
        // The break's own mark is the last one, and no end mark follows. The highlight code relies
        // on marks.back() being the break in that case.
        if (u.kind == TextUnit::Break) {
            endsWithBreak = true;
            break;
        }
        // An undecided byte is not drawn and takes no width, but it still has a mark, so a caret
        // or selection can sit beside it.
        if (u.kind != TextUnit::Pending) {
            text.append(QChar(u.ch));
            x += u.advance;
        }
        pos += u.len;
    }
    if (!endsWithBreak)
        marks.push_back({end, x, int(text.size())});

    const QPalette &pal = q->palette();
    const int baseline = y + m().ascent;
    // Clamping gives a row outside the selection equal ends. Without a selection both ends are the
    // row start, and the last draw call paints the whole row.
    qint64 a = showSelection ? std::clamp(selStart(), start, end) : start;
    qint64 b = showSelection ? std::clamp(selEnd(), start, end) : start;
    auto markOf = [&](qint64 pos) {
        for (const Mark &mk : marks)
            if (mk.pos >= pos)
                return mk;
        // Reached when the selection runs past a line break: in a row "ab" CR LF it is clamped to
        // 4, while the last mark is at 2.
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
    draw(mb.index, int(text.size()), mb.x, pal.color(QPalette::Text));
}

void ReceiveMemo::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), palette().color(QPalette::Base));
    p.setFont(font());
    const int lh = d->m().lineHeight;
    const int height = viewport()->height();
    const int first = firstVisibleLine();
    // The selection shows only while the view has the focus.
    const bool showSelection = hasFocus() && hasSelectedText();
    // Goes on until y reaches the bottom, so a row that is partly visible is painted although
    // visibleRows() doesn't count it.
    for (int row = first, y = 0; row < d->rows.count() && y < height; ++row, y += lh)
        d->paintRow(p, row, y, showSelection);
    if (hasFocus()) {
        const QPoint at = positionToPoint(d->caret);
        // Text being composed is not in the store. It is painted over the row on a plain
        // background, hiding what lies beneath, and the caret isn't drawn meanwhile.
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
}

void ReceiveMemo::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // A change of height alone keeps the wrapping and needs just a new scroll range.
    if (d->textWidth() != d->rows.width())
        d->relayoutAll();
    else
        d->changed();
}

void ReceiveMemo::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // The new metrics must be in place first, as both the wrapping and the number of visible
        // rows depend on them.
        d->metrics = std::make_unique<TextMetrics>(font());
        d->relayoutAll();
    } else if (event->type() == QEvent::PaletteChange) {
        viewport()->update();
    }
}

bool ReceiveMemo::Private::handleNavigation(QKeyEvent *e)
{
    // Pairs the plain and the selecting form of one movement, so that a single case below serves
    // both. Matching through QKeySequence follows the platform's own key bindings.
    struct Move
    {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
        int kind;
    };
    enum {
        Next,
        Prev,
        Down,
        Up,
        Home,
        End,
        DocStart,
        DocEnd,
        PageDown,
        PageUp,
        WordNext,
        WordPrev
    };
    static const Move moves[] = {
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, Next},
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, Prev},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, Down},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, Up},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, Home},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, End},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, DocStart},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, DocEnd},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, PageDown},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage, PageUp},
        {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord, WordNext},
        {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord, WordPrev},
    };
    for (const Move &mv : moves) {
        const bool select = e->matches(mv.select);
        if (!select && !e->matches(mv.move))
            continue;
        const int row = rows.rowOf(caret);
        auto vertical = [&](int target) {
            // Taken once at the start of a run of vertical moves. A caret at x 200 that passes
            // through a short row returns to 200 on the next long one, since moveTo is told to
            // keep the value.
            if (desiredX < 0)
                desiredX = xOf(caret);
            moveTo(posInRow(target, desiredX), select, true);
        };
        switch (mv.kind) {
        case Next:
            // Without Shift, a selection collapses to its end, as edit controls do.
            moveTo(!select && anchor != caret ? selEnd() : nextPos(caret), select);
            break;
        case Prev:
            // As for Next, but a selection collapses to its start.
            moveTo(!select && anchor != caret ? selStart() : prevPos(caret), select);
            break;
        case Down:
            vertical(std::min(row + 1, rows.count() - 1));
            break;
        case Up:
            vertical(std::max(row - 1, 0));
            break;
        case Home:
            moveTo(rows.start(row), select);
            break;
        case End:
            moveTo(rowLimit(row), select);
            break;
        case DocStart:
            moveTo(0, select);
            break;
        case DocEnd:
            moveTo(size(), select);
            break;
        case PageDown:
        case PageUp: {
            const int step = mv.kind == PageDown ? visibleRows() : -visibleRows();
            // The view and the caret row move by the same step, so the caret keeps its height in
            // the view except near the ends of the text. The top row must change first, because
            // the caret move then scrolls against it.
            first = std::clamp(first + step, 0, maxFirst());
            vertical(std::clamp(row + step, 0, rows.count() - 1));
            break;
        }
        case WordNext:
            moveTo(nextWord(caret), select);
            break;
        case WordPrev:
            moveTo(prevWord(caret), select);
            break;
        }
        return true;
    }
    return false;
}

void ReceiveMemo::keyPressEvent(QKeyEvent *e)
{
    // The order matters: commands and navigation are tried before editing keys, and plain text
    // comes last.
    if (e->matches(QKeySequence::SelectAll))
        selectAll();
    else if (e->matches(QKeySequence::Copy))
        copy();
    else if (e->matches(QKeySequence::Cut))
        cut();
    else if (e->matches(QKeySequence::Paste))
        paste();
    else if (d->handleNavigation(e))
        ;
    else if (e->key() == Qt::Key_Backspace) {
        // Selects the unit to be deleted and lets replaceSelection remove it, so a CR LF or a
        // double-byte character goes as a whole. At the start of the text the selection stays
        // empty and nothing changes.
        if (!hasSelectedText())
            d->anchor = d->prevPos(d->caret);
        d->replaceSelection({});
    } else if (e->matches(QKeySequence::Delete)) {
        if (!hasSelectedText())
            d->anchor = d->nextPos(d->caret);
        d->replaceSelection({});
    } else if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        d->replaceSelection("\r\n");
    } else if (!e->text().isEmpty() && e->text().at(0).isPrint()
        && !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        d->replaceSelection(typedBytes(e->text()));
    } else {
        // Keys not used here go to the base class, and the return skips the accept below.
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    e->accept();
}

void ReceiveMemo::inputMethodEvent(QInputMethodEvent *e)
{
    if (!e->commitString().isEmpty() || e->replacementLength() != 0)
        d->replaceSelection(typedBytes(e->commitString()));
    // Kept outside the store, so text, offsets and layout are untouched until the input method
    // commits. An empty string ends the composition.
    d->preedit = e->preeditString();
    d->changed();
    e->accept();
}

QVariant ReceiveMemo::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImHints:
        return int(Qt::ImhMultiLine);
    case Qt::ImFont:
        return font();
    case Qt::ImCursorRectangle:
        // Shifted from viewport to widget coordinates, which is what the query expects.
        return QRect(positionToPoint(d->caret) + viewport()->pos(), QSize(1, d->m().lineHeight));
    case Qt::ImCursorPosition:
        return d->charOffsetInRow(d->caret);
    case Qt::ImAnchorPosition:
        // Offsets here are relative to the caret's row, so an anchor on another row can't be
        // expressed. The caret's offset is given instead, which reads as no selection.
        return d->rows.rowOf(d->anchor) == d->rows.rowOf(d->caret) ? d->charOffsetInRow(d->anchor)
                                                                   : d->charOffsetInRow(d->caret);
    case Qt::ImSurroundingText: {
        const int row = d->rows.rowOf(d->caret);
        const qint64 start = d->rows.start(row);
        return FromGbk(d->store.bytes(start, d->rowLimit(row) - start));
    }
    case Qt::ImCurrentSelection:
        // The limit is applied in bytes before decoding, so a huge selection is never copied
        // whole.
        return FromGbk(d->store.bytes(
            d->selStart(), std::min(d->selEnd() - d->selStart(), kImSelectionLimit)));
    case Qt::ImMaximumTextLength:
        return QVariant();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

void ReceiveMemo::mousePressEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton)
        return;
    d->dragging = true;
    d->moveTo(d->posAtPoint(e->position().toPoint()), e->modifiers() & Qt::ShiftModifier);
}

void ReceiveMemo::mouseMoveEvent(QMouseEvent *e)
{
    // Both tests are needed: the flag says the press began in this view, and the button state ends
    // the drag if the release never arrived.
    if (d->dragging && (e->buttons() & Qt::LeftButton))
        d->moveTo(d->posAtPoint(e->position().toPoint()), true);
}

void ReceiveMemo::mouseReleaseEvent(QMouseEvent *e)
{
    if (e->button() == Qt::LeftButton)
        d->dragging = false;
}

void ReceiveMemo::mouseDoubleClickEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton)
        return;
    const qint64 pos = d->posAtPoint(e->position().toPoint());
    // The end of the text is tested first because wordUnit reads a byte at pos. A double click on
    // a blank or a line break selects no word.
    if (pos >= d->size() || !d->wordUnit(pos))
        return;
    // Grows the range both ways from the clicked unit: in "ab cd", position 4 gives 3 to 5. The
    // caret ends up on the right, so a later extension with Shift moves that end.
    qint64 from = pos;
    while (from > 0 && d->wordUnit(d->prevPos(from)))
        from = d->prevPos(from);
    qint64 to = pos;
    while (to < d->size() && d->wordUnit(to))
        to = d->nextPos(to);
    d->anchor = from;
    d->moveTo(to, true);
}

void ReceiveMemo::contextMenuEvent(QContextMenuEvent *e)
{
    QMenu *menu = createStandardContextMenu(this);
    // popup() returns while the menu is still open, so the menu has to delete itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}

void ReceiveMemo::focusInEvent(QFocusEvent *e)
{
    QAbstractScrollArea::focusInEvent(e);
    // Runs after the base class. The repaint is needed for the selection as well as the caret,
    // since it is hidden without focus.
    d->restartBlink();
    viewport()->update();
}

void ReceiveMemo::focusOutEvent(QFocusEvent *e)
{
    QAbstractScrollArea::focusOutEvent(e);
    d->blinkTimer.stop();
    d->caretShown = false;
    viewport()->update();
}

void ReceiveMemo::timerEvent(QTimerEvent *e)
{
    // Both timers are told apart by id, and any other timer belongs to the base class.
    if (e->timerId() == d->flushTimer.timerId()) {
        d->flush();
    } else if (e->timerId() == d->blinkTimer.timerId()) {
        d->caretShown = !d->caretShown;
        viewport()->update();
    } else {
        QAbstractScrollArea::timerEvent(e);
    }
}

void ReceiveMemo::scrollContentsBy(int, int)
{
    if (d->syncing)
        return;
    // Takes the bar's absolute value, in rows, and ignores the deltas. The viewport is repainted
    // whole, with no pixels shifted.
    d->first = verticalScrollBar()->value();
    viewport()->update();
}
