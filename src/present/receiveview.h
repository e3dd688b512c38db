#pragma once

#include <QByteArrayView>

class QCheckBox;
class GbkMemo;

// One receive area with its hex-display check box.
struct ReceiveView
{
    GbkMemo *memo = nullptr;
    QCheckBox *hexBox = nullptr;
};

// Replaces the view's text; an equal text changes nothing at all, and a zero byte ends it.
void SetViewText(const ReceiveView &view, QByteArrayView text);

// A non-empty append (even one of zero bytes only) counts as a replacement: caret at the
// start, nothing selected, first line in view. An empty one changes nothing. Only the new
// bytes are stored and laid out, whatever the view already holds.
// Appends each byte on its own: hex text when the box is checked, else the character itself
// (a zero byte adds nothing). Throws std::bad_alloc, and changes nothing, when the memory
// budget has no room for the bytes beyond its reserve (see io/memorybudget.h).
void AppendPerByte(const ReceiveView &view, QByteArrayView bytes);
// Appends one chunk; the box is read once. In text mode zero bytes are skipped, as
// AppendPerByte skips them, so no byte after a zero byte is lost.
void AppendChunk(const ReceiveView &view, QByteArrayView bytes);
// Selects from the selection's start to the end of the text and brings the end into sight.
void SelectAndScrollToEnd(const ReceiveView &view);
