#include "present/receiveview.h"

#include "present/hexcodec.h"
#include "present/receivememo.h"

#include <QCheckBox>

// Stand-in until the real rules land.
void SetViewText(const ReceiveView &view, QByteArrayView text)
{
    if (view.memo->text() != text)
        view.memo->setText(text);
}

void AppendPerByte(const ReceiveView &view, QByteArrayView bytes)
{
    QByteArray piece;
    if (view.hexBox->isChecked())
        AppendHexText(piece, bytes);
    else
        piece = bytes.toByteArray().replace('\0', QByteArray());
    if (!bytes.isEmpty())
        view.memo->appendText(piece);
}

void AppendChunk(const ReceiveView &view, QByteArrayView bytes)
{
    AppendPerByte(view, bytes);
}

void SelectAndScrollToEnd(const ReceiveView &view)
{
    const qsizetype start = view.memo->selectionStart();
    view.memo->setSelection(start, view.memo->textLength());
    view.memo->ensureCaretVisible();
}
