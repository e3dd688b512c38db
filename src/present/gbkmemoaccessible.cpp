#include "present/gbkmemoaccessible.h"

#include "io/memorybudget.h"
#include "present/gbkmemo.h"

#include <QAccessibleWidget>
#include <algorithm>
#include <climits>
#include <new>

namespace {

// Text handed to a screen reader is made whole: two bytes a character here, and the toolkit's
// bridge makes UTF-8 of it and copies that into a message, up to eight more. The toolkit asks
// for it from inside its own code, where a failure would end the program; so when memory
// cannot hold it the reader gets no text, and the view stays as it is.
QString textOrNothing(const GbkMemo *memo, qsizetype from, qsizetype to)
{
    to = std::min(to, memo->characterCount());
    if (to > from && !MemoryBudget::fits(10 * qint64(to - from), MemoryBudget::kFloor))
        return {};
    try {
        return memo->characters(from, to);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

class GbkMemoAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit GbkMemoAccessible(QWidget *w)
        : QAccessibleWidget(w, QAccessible::EditableText)
    {
    }

    void *interface_cast(QAccessible::InterfaceType t) override
    {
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
            return textOrNothing(memo(), 0, memo()->characterCount());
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
        if (index == 0 && memo()->hasSelectedText()) {
            *start = chars(memo()->selectionStart());
            *end = chars(memo()->selectionEnd());
        }
    }
    int selectionCount() const override { return memo()->hasSelectedText() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override
    {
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
        return textOrNothing(memo(), start, end);
    }
    int characterCount() const override { return offset(memo()->characterCount()); }
    QRect characterRect(int offset) const override
    {
        const QPoint p = memo()->positionToPoint(bytes(offset));
        const QPoint global = memo()->viewport()->mapToGlobal(p);
        return QRect(global, QSize(1, memo()->fontMetrics().height()));
    }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int start, int) override
    {
        setCursorPosition(start);
        memo()->ensureCaretVisible();
    }
    QString attributes(int offset, int *start, int *end) const override
    {
        *start = *end = offset;
        return QString();
    }

private:
    GbkMemo *memo() const { return static_cast<GbkMemo *>(widget()); }
    // The interfaces count characters in an int: a view of more characters than that shows
    // them its first INT_MAX, and a caret or selection past them at the last of those.
    static int offset(qsizetype chars) { return int(std::clamp<qsizetype>(chars, 0, INT_MAX)); }
    int chars(qsizetype pos) const { return offset(memo()->characterOffset(pos)); }
    qsizetype bytes(int chars) const { return memo()->characterPosition(chars); }
};

} // namespace

QAccessibleInterface *gbkMemoAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("GbkMemo") && object && object->isWidgetType())
        return new GbkMemoAccessible(static_cast<QWidget *>(object));
    return nullptr;
}
