#pragma once

#include <QAccessible>

// The accessibility factory for ReceiveMemo: role EditableText, the text as its value, and the
// text interface with caret and selection, so that screen readers and test tools can read it.
QAccessibleInterface *receiveMemoAccessible(const QString &className, QObject *object);
