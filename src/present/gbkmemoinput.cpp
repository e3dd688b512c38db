// How the user edits a text area: keys, input method, mouse, clipboard, undo and context menu.
#include "present/gbkmemo.h"

#include "io/memorybudget.h"
#include "present/gbkmemo_p.h"

#include "base/eventguard.h"

#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <algorithm>

using namespace gbkmemo;

namespace {

// Ctrl+Y as well as the platform's own redo key (Ctrl+Shift+Z here), as editors take both.
bool isRedo(const QKeyEvent *e)
{
    // Modifiers are compared exactly once the keypad bit is dropped, so Ctrl+Shift+Y does not
    // match the second test.
    return e->matches(QKeySequence::Redo)
        || (e->key() == Qt::Key_Y && (e->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier)
        || (e->key() == Qt::Key_Z
            && (e->modifiers() & ~Qt::KeypadModifier) == (Qt::ControlModifier | Qt::ShiftModifier));
}

} // namespace

// Builds a new menu on each call, owned by parent if one is given; otherwise the caller must
// delete it. What is enabled is decided here from the selection, history and clipboard as they
// stand, so a menu kept for later does not follow their changes.
QMenu *GbkMemo::createStandardContextMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    const bool selected = hasSelectedText();
    auto add = [&](const QString &text, const char *name, QKeySequence::StandardKey key,
                   void (GbkMemo::*slot)(), bool enabled) {
        QAction *action = menu->addAction(text, this, slot);
        action->setObjectName(QLatin1String(name));
        action->setShortcut(key);
        action->setEnabled(enabled);
    };
    // The clipboard may offer no data object at all, hence the null test before hasText() below.
    const QMimeData *clip = QGuiApplication::clipboard()->mimeData();
    add(QStringLiteral("撤销(&U)"), "undo", QKeySequence::Undo, &GbkMemo::undo,
        d->history.canUndo());
    menu->addSeparator();
    add(QStringLiteral("剪切(&T)"), "cut", QKeySequence::Cut, &GbkMemo::cut, selected);
    add(QStringLiteral("复制(&C)"), "copy", QKeySequence::Copy, &GbkMemo::copy, selected);
    add(QStringLiteral("粘贴(&P)"), "paste", QKeySequence::Paste, &GbkMemo::paste,
        clip && clip->hasText());
    add(QStringLiteral("删除(&D)"), "delete", QKeySequence::Delete, &GbkMemo::deleteSelection,
        selected);
    menu->addSeparator();
    add(QStringLiteral("全选(&A)"), "selectAll", QKeySequence::SelectAll, &GbkMemo::selectAll,
        d->size() > 0);
    return menu;
}

// Returns true only when the clipboard reads back as many characters as were put in. cut() deletes
// the selection on the strength of this result, so every early exit has to return false. copy()
// ignores it.
bool GbkMemo::Private::copySelection()
{
    if (anchor == caret)
        return false;
    // The clipboard holds UTF-16, two bytes a character, and may copy it again for the desktop.
    if (!MemoryBudget::allowAction(4 * (selEnd() - selStart())))
        return false;
    const QString text = decode(selStart(), selEnd());
    if (text.isEmpty())
        return false;
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(text);
    // Setting the clipboard reports no failure of its own, so the text is read back. Only the
    // lengths are compared, not the contents.
    return clipboard->text().size() == text.size();
}

void GbkMemo::copy()
{
    Guarded([&] {
        d->copySelection();
    });
}

void GbkMemo::cut()
{
    Guarded([&] {
        // What did not reach the clipboard stays in the view.
        if (d->copySelection())
            deleteSelection();
    });
}

void GbkMemo::undo()
{
    Guarded([&] {
        d->undo();
    });
}

void GbkMemo::redo()
{
    Guarded([&] {
        d->redo();
    });
}

bool GbkMemo::isUndoAvailable() const
{
    return d->history.canUndo();
}

bool GbkMemo::isRedoAvailable() const
{
    return d->history.canRedo();
}

void GbkMemo::paste()
{
    Guarded([&] {
        const QString text = QGuiApplication::clipboard()->text();
        // Up to two bytes a character in GBK, again with its line breaks widened, again in the text.
        if (!text.isEmpty() && MemoryBudget::allowAction(6 * text.size()))
            d->editSelection(typedBytes(text));
    });
}

void GbkMemo::deleteSelection()
{
    Guarded([&] {
        if (hasSelectedText())
            d->editSelection({});
    });
}

// The anchor goes to 0 and the caret to the end with the anchor kept. As moveTo() scrolls to the
// caret, the view ends up at the bottom of the text.
void GbkMemo::selectAll()
{
    Guarded([&] {
        d->history.seal();
        d->anchor = 0;
        d->moveTo(d->size(), true);
    });
}

bool GbkMemo::event(QEvent *event)
{
    // Qt sends this event before it looks for a matching shortcut. Accepting it makes the key
    // arrive as an ordinary key press, which keyPressEvent() then handles.
    if (event->type() == QEvent::ShortcutOverride) {
        // The view's own keys win over window shortcuts, as in any edit control.
        auto *key = static_cast<QKeyEvent *>(event);
        // The same test as the typing branch of keyPressEvent(): a first character that prints,
        // and neither Ctrl nor Alt held. Keep the two in step, or a window shortcut could take a
        // key that the view would have typed.
        const bool plainText = !key->text().isEmpty() && key->text().at(0).isPrint()
            && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
        if (plainText || key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut)
            || key->matches(QKeySequence::Paste) || key->matches(QKeySequence::SelectAll)
            || key->matches(QKeySequence::Delete) || key->matches(QKeySequence::Undo) || isRedo(key)
            || key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Home
            || key->key() == Qt::Key_End || key->key() == Qt::Key_Left
            || key->key() == Qt::Key_Right || key->key() == Qt::Key_Up
            || key->key() == Qt::Key_Down) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

// Moves the caret if the key is one of the platform's navigation keys, and returns whether it was.
// With the select form of a key the anchor stays and the selection grows or shrinks; with the
// plain form the anchor follows the caret. The rows near the caret must be laid out first, which
// keyPressEvent() does through exactAround().
bool GbkMemo::Private::handleNavigation(QKeyEvent *e)
{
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
    // Each entry pairs the plain key with its selecting form, so one branch below serves both. The
    // first entry that matches wins.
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
        // Moves up and down aim at the x where the run of vertical moves began, not at the x last
        // reached. Starting at x 120, a row only 40 wide puts the caret at its end, and the next
        // longer row takes it back to about 120. The value -1 means no x is held; every other kind
        // of move resets it, as moveTo() is then called without keepX.
        auto vertical = [&](int target) {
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
            // rowLimit() stops before a line break. On a wrapped row it gives the start of the
            // last character, since the position after that already belongs to the next row.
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
            // View and caret move by the same number of rows, so the caret keeps its height in the
            // view. With 20 visible rows, first 100 and the caret on row 105, PageDown gives 120
            // and 125. Near either end the two are clamped separately, so the caret can still
            // reach the first or last row when the view can scroll no further.
            const int step = mv.kind == PageDown ? visibleRows() : -visibleRows();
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

// Layout around the caret is completed first, because the moves and edits below find their
// positions through the rows. The branches are tried in order, and a key that none takes goes to
// the base class without being accepted here. Backspace at the start needs no test of its own:
// prevPos(0) is 0, and edit() returns at once for an empty range with nothing to insert.
void GbkMemo::keyPressEvent(QKeyEvent *e)
{
    Guarded([&] {
        d->exactAround();
        if (e->matches(QKeySequence::SelectAll))
            selectAll();
        else if (e->matches(QKeySequence::Copy))
            copy();
        else if (e->matches(QKeySequence::Cut))
            cut();
        else if (e->matches(QKeySequence::Paste))
            paste();
        else if (e->matches(QKeySequence::Undo))
            undo();
        else if (isRedo(e))
            redo();
        else if (d->handleNavigation(e))
            d->history.seal();
        else if (e->key() == Qt::Key_Backspace) {
            // Without a selection the character before the caret goes; an undo brings it back
            // with nothing selected, as it was.
            if (hasSelectedText())
                d->editSelection({}, UndoStep::Erasing);
            else
                d->edit(d->prevPos(d->caret), d->caret, {}, UndoStep::Erasing);
        } else if (e->matches(QKeySequence::Delete)) {
            if (hasSelectedText())
                d->editSelection({}, UndoStep::Erasing);
            else
                d->edit(d->caret, d->nextPos(d->caret), {}, UndoStep::Erasing);
        } else if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            // A line break is stored as two bytes and replaces the selection, if there is one.
            d->editSelection("\r\n");
        } else if (!e->text().isEmpty() && e->text().at(0).isPrint()
            && !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            // The Typing kind marks this step for the undo history, as the Erasing kind does for
            // Backspace and Delete.
            d->editSelection(typedBytes(e->text()), UndoStep::Typing);
        } else {
            QAbstractScrollArea::keyPressEvent(e);
            return;
        }
        e->accept();
    });
}

// Committed text goes into the store like typed text, while the composition still in progress is
// kept apart in preedit and never enters the store or the undo history. One event can carry both,
// so the commit is made first and the new preedit then belongs to the caret after it.
void GbkMemo::inputMethodEvent(QInputMethodEvent *e)
{
    Guarded([&] {
        d->exactAround();
        if (!e->commitString().isEmpty() || e->replacementLength() != 0)
            d->editSelection(typedBytes(e->commitString()), UndoStep::Typing);
        d->preedit = e->preeditString();
        d->changed();
        e->accept();
    });
}

// The input method is shown only the caret's row as its surrounding text, so cursor and anchor are
// given as character offsets from the start of that row, not as byte positions in the whole text.
// The answers depend on the row bounds, hence the layout before the switch.
QVariant GbkMemo::inputMethodQuery(Qt::InputMethodQuery query) const
{
    d->exactAround();
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImHints:
        return int(Qt::ImhMultiLine);
    case Qt::ImFont:
        return font();
    case Qt::ImCursorRectangle:
        // The point is relative to the viewport; adding the viewport's position makes it relative
        // to the widget.
        return QRect(positionToPoint(d->caret) + viewport()->pos(), QSize(1, d->m().lineHeight));
    case Qt::ImCursorPosition:
        return d->charOffsetInRow(d->caret);
    case Qt::ImAnchorPosition:
        // An anchor on another row has no offset within the surrounding text, so the caret's
        // offset is given instead, which reads as no selection.
        return d->rows.rowOf(d->anchor) == d->rows.rowOf(d->caret) ? d->charOffsetInRow(d->anchor)
                                                                   : d->charOffsetInRow(d->caret);
    case Qt::ImSurroundingText: {
        const int row = d->rows.rowOf(d->caret);
        const qint64 start = d->rows.start(row);
        return FromGbk(d->store.bytes(start, d->rowLimit(row) - start));
    }
    case Qt::ImCurrentSelection:
        // The cap is in bytes and keeps a query from decoding a huge selection.
        return FromGbk(d->store.bytes(
            d->selStart(), std::min(d->selEnd() - d->selStart(), kImSelectionLimit)));
    case Qt::ImMaximumTextLength:
        return QVariant();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

void GbkMemo::mousePressEvent(QMouseEvent *e)
{
    Guarded([&] {
        if (e->button() != Qt::LeftButton)
            return;
        // Set here and cleared on release; mouseMoveEvent() extends the selection only while it is
        // set.
        d->dragging = true;
        d->history.seal();
        d->exactAround();
        // exactAround() must come before this, as posAtPoint() goes through the rows. With Shift
        // held the anchor stays, so the click extends the selection.
        d->moveTo(d->posAtPoint(e->position().toPoint()), e->modifiers() & Qt::ShiftModifier);
    });
}

void GbkMemo::mouseMoveEvent(QMouseEvent *e)
{
    Guarded([&] {
        // A drag may leave the view: a point one pixel above the top maps to row first - 1, and
        // moveTo() then scrolls to it. The button state is tested as well, so a drag whose release
        // never arrived does not go on.
        if (d->dragging && (e->buttons() & Qt::LeftButton)) {
            d->exactAround();
            d->moveTo(d->posAtPoint(e->position().toPoint()), true);
        }
    });
}

void GbkMemo::mouseReleaseEvent(QMouseEvent *e)
{
    Guarded([&] {
        if (e->button() == Qt::LeftButton)
            d->dragging = false;
    });
}

// Selects the run of characters around the click that holds no space or line break; a click on
// either, or past the end, changes nothing. In "ab cd" a click that maps to position 4 moves from
// back to 3 and to forward to 5. The caret ends up behind the word with the anchor before it.
void GbkMemo::mouseDoubleClickEvent(QMouseEvent *e)
{
    Guarded([&] {
        if (e->button() != Qt::LeftButton)
            return;
        d->exactAround();
        const qint64 pos = d->posAtPoint(e->position().toPoint());
        if (pos >= d->size() || !d->wordUnit(pos))
            return;
        qint64 from = pos;
        while (from > 0 && d->wordUnit(d->prevPos(from)))
            from = d->prevPos(from);
        qint64 to = pos;
        while (to < d->size() && d->wordUnit(to))
            to = d->nextPos(to);
        d->anchor = from;
        d->moveTo(to, true);
    });
}

void GbkMemo::contextMenuEvent(QContextMenuEvent *e)
{
    Guarded([&] {
        QMenu *menu = createStandardContextMenu(this);
        // popup() returns while the menu is still open, so the menu has to delete itself when it
        // closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(e->globalPos());
    });
}
