/*
 * Finds where a widget's text lies by asking the widget's style, so the result follows the style
 * in use. CaptionArea picks a helper by the widget's class. Each helper fills a style option from
 * the widget's public getters and asks the style for the rectangle of one part. Widgets that match
 * no class get their contents rectangle.
 */
#include "captionarea.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>

namespace {

// The title and alignment go into the option because the label's width and place depend on them.
QRect groupTitle(QGroupBox *box)
{
    QStyleOptionGroupBox opt;
    opt.initFrom(box);
    opt.text = box->title();
    opt.lineWidth = 1;
    opt.midLineWidth = 0;
    opt.textAlignment = box->alignment();
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    return box->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, box);
}

QRect checkBoxCaption(QCheckBox *check)
{
    QStyleOptionButton opt;
    opt.initFrom(check);
    opt.text = check->text();
    opt.iconSize = check->iconSize();
    return check->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, check);
}

QRect buttonCaption(QPushButton *button)
{
    QStyleOptionButton opt;
    opt.initFrom(button);
    opt.text = button->text();
    opt.iconSize = button->iconSize();
    return button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
}

QRect listItem(QComboBox *list)
{
    QStyleOptionComboBox opt;
    opt.initFrom(list);
    opt.editable = list->isEditable();
    opt.frame = list->hasFrame();
    opt.currentText = list->currentText();
    opt.subControls = QStyle::SC_All;
    return list->style()->subControlRect(
        QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, list);
}

} // namespace

QRect CaptionArea(QWidget *w)
{
    if (auto *box = qobject_cast<QGroupBox *>(w))
        return groupTitle(box);
    if (auto *check = qobject_cast<QCheckBox *>(w))
        return checkBoxCaption(check);
    if (auto *button = qobject_cast<QPushButton *>(w))
        return buttonCaption(button);
    if (auto *list = qobject_cast<QComboBox *>(w))
        return listItem(list);
    // One text line at the viewport's top, in the area's coordinates: a 200 pixel wide viewport at
    // (1, 1) with a font 16 high gives 200 x 20 at (1, 1).
    if (auto *area = qobject_cast<QAbstractScrollArea *>(w)) {
        const QRect view = area->viewport()->geometry();
        return QRect(view.topLeft(), QSize(view.width(), area->fontMetrics().height() + 4));
    }
    return w->contentsRect();
}
