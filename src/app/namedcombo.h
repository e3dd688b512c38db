#pragma once

#include <QAccessible>

// The accessibility factory for a drop-down list that has been given an accessible name. On
// this system Qt reads such a list by its current item alone and drops the name; a screen
// reader then says "COM1" where the user needs "串口号 COM1". This one reads the given name as
// the name and the current item as the value; it offers the list of items as its child and
// drops it down on request. Lists without a name of their own keep Qt's reading.
QAccessibleInterface *namedComboBoxAccessible(const QString &className, QObject *object);
