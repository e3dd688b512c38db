#pragma once

#include <QAccessible>

// The accessibility factory for drop-down lists that cannot be typed into. On this system Qt
// reads such a list by its current item alone and drops any name given to it; a screen reader
// then says "COM1" where the user needs "串口号 COM1". This one reads the given name as the
// name and the current item as the value; it offers the list of items as its child and drops
// it down on request. A list without a name of its own is read by its item, as Qt reads it.
QAccessibleInterface *namedComboBoxAccessible(const QString &className, QObject *object);
