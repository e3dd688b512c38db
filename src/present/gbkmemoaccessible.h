#pragma once

#include <QAccessible>

// The accessibility factory for GbkMemo: role EditableText, the text as its value, and the
// text interface with caret and selection, so that screen readers and test tools can read it.
QAccessibleInterface *gbkMemoAccessible(const QString &className, QObject *object);
