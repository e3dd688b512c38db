#include "present/receivememo.h"

#include "present/gbk.h"

// Stand-in until the real view lands.
struct ReceiveMemo::Private
{
    QByteArray text;
    qsizetype anchor = 0;
    qsizetype caret = 0;
};

ReceiveMemo::ReceiveMemo(QWidget *parent) : QAbstractScrollArea(parent), d(new Private) {}
ReceiveMemo::~ReceiveMemo() { delete d; }
QByteArray ReceiveMemo::text() const { return d->text; }
qsizetype ReceiveMemo::textLength() const { return d->text.size(); }
QString ReceiveMemo::plainText() const { return FromGbk(d->text); }
void ReceiveMemo::setPlainText(const QString &text) { setText(ToGbk(text)); }
void ReceiveMemo::setText(QByteArrayView text) { d->text = text.toByteArray(); d->anchor = d->caret = 0; viewport()->update(); }
void ReceiveMemo::appendText(QByteArrayView text) { d->text.append(text); d->anchor = d->caret = 0; viewport()->update(); }
void ReceiveMemo::clear() { setText({}); }
qsizetype ReceiveMemo::selectionStart() const { return qMin(d->anchor, d->caret); }
qsizetype ReceiveMemo::selectionEnd() const { return qMax(d->anchor, d->caret); }
qsizetype ReceiveMemo::caretPosition() const { return d->caret; }
bool ReceiveMemo::hasSelectedText() const { return d->anchor != d->caret; }
void ReceiveMemo::setSelection(qsizetype anchor, qsizetype caret)
{
    d->anchor = qBound<qsizetype>(0, anchor, d->text.size());
    d->caret = qBound<qsizetype>(0, caret, d->text.size());
}
void ReceiveMemo::ensureCaretVisible() {}
int ReceiveMemo::firstVisibleLine() const { return 0; }
int ReceiveMemo::lineCount() const { return 1; }
