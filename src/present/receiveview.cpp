#include "present/receiveview.h"

#include "io/memorybudget.h"
#include "present/gbkmemo.h"

#include <QCheckBox>
#include <algorithm>
#include <new>

// The rules leave the text, selection, caret and scroll position exactly where replacing the
// whole control text byte by byte would leave them, but only the new piece is stored and laid
// out: a replacement by the old text followed by a piece puts the caret at the start with
// nothing selected and the first line in view, which is what appendText and appendHex do.

void AppendReceived(const ReceiveView &view, QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    // Received data stops while the window still has the reserve to work with what it holds.
    if (!MemoryBudget::fits(bytes.size()))
        throw std::bad_alloc();
    // Byte by byte, every byte replaces the text; a zero byte in text mode adds nothing but
    // still replaces, so the caret still goes back to the start. Zero bytes in text mode are
    // skipped rather than cutting the bytes off at the first one: 41h 00h 42h shows AB from
    // every link.
    if (view.hexBox->isChecked())
        view.memo->appendHex(bytes);
    else
        view.memo->appendText(bytes);
}

void SelectAndScrollToEnd(const ReceiveView &view)
{
    const qsizetype length = view.memo->textLength();
    const qsizetype start = view.memo->selectionStart();
    view.memo->setSelection(start, std::min(start + length, length));
    view.memo->ensureCaretVisible();
}
