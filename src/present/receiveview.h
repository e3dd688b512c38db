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

// Appends the bytes in one piece, the box read once: with the box checked their hex text
// ("41 42 " for 41h 42h), otherwise the bytes themselves as text with the zero bytes left out,
// so that no byte after a zero byte is lost. The view ends as appending each byte on its own
// would leave it. A non-empty append (even one of zero bytes only) counts as a replacement:
// caret at the start, nothing selected, first line in view. An empty one changes nothing. Only
// the new bytes are stored and laid out, whatever the view already holds.
// Every link appends what it received through it. Throws std::bad_alloc, and changes nothing,
// when the memory budget has no room for the bytes beyond its reserve (see io/memorybudget.h).
void AppendReceived(const ReceiveView &view, QByteArrayView bytes);
// Selects from the selection's start to the end of the text and brings the end into sight.
void SelectAndScrollToEnd(const ReceiveView &view);
