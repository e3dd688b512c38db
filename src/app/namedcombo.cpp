/*
 * Gives screen readers a separate name and value for a drop-down list that cannot be typed into.
 * The factory at the end takes on such lists and refuses every other object. The interface it
 * returns keeps no copies but asks the combo box afresh at each query, and leaves other texts to
 * QAccessibleWidget. The popup's item view serves as its one child, and that view's visibility
 * decides the expanded state.
 */
#include "app/namedcombo.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QComboBox>

namespace {

class NamedComboBoxAccessible : public QAccessibleWidget
{
public:
    explicit NamedComboBoxAccessible(QComboBox *list)
        : QAccessibleWidget(list, QAccessible::ComboBox)
    {
        addControllingSignal(QStringLiteral("currentIndexChanged(int)"));
    }

    QComboBox *list() const { return static_cast<QComboBox *>(object()); }

    QString text(QAccessible::Text t) const override
    {
        switch (t) {
        case QAccessible::Name:
            // Looked up at each query, so a name set after this object was made is still read.
            if (!list()->accessibleName().isEmpty())
                return list()->accessibleName();
            return list()->currentText();
        case QAccessible::Value:
            return list()->currentText();
        default:
            return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.hasPopup = true;
        s.expandable = true;
        s.expanded = list()->view() && list()->view()->isVisible();
        s.collapsed = !s.expanded;
        return s;
    }

    int childCount() const override { return list()->view() ? 1 : 0; }
    QAccessibleInterface *child(int index) const override
    {
        if (index != 0 || !list()->view())
            return nullptr;
        return QAccessible::queryAccessibleInterface(list()->view());
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child && child->object() == list()->view() ? 0 : -1;
    }

    QStringList actionNames() const override
    {
        return {QAccessibleActionInterface::showMenuAction(),
            QAccessibleActionInterface::pressAction()};
    }
    // Both actions do the same, and neither closes a popup that is already open.
    void doAction(const QString &action) override
    {
        if (action == QAccessibleActionInterface::showMenuAction()
            || action == QAccessibleActionInterface::pressAction())
            list()->showPopup();
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

} // namespace

// A null result tells Qt that this factory has no interface for the object, so Qt goes on to its
// other ways of finding one.
QAccessibleInterface *namedComboBoxAccessible(const QString &, QObject *object)
{
    auto *list = qobject_cast<QComboBox *>(object);
    // The name may come after the interface: a list reports its first item as soon as it has
    // one, before the window names it.
    if (!list || list->isEditable())
        return nullptr;
    return new NamedComboBoxAccessible(list);
}
