#pragma once

#include <QRect>

class QWidget;

// Where a control draws its caption or text, in its own coordinates, as its style places it:
// a group's title, a check box's or button's caption, a list's current item, the first line
// of an edit or a text area. The area may take in the control's frame.
QRect CaptionArea(QWidget *w);
