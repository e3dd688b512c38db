/*
 * Lays out a row of sunken labels from a list of widths and registers a factory that gives the bar
 * its accessible role. Panel text changes through setPanelText, which drops repeats before it
 * touches a label.
 */
#include "app/statusbar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>

namespace {

QAccessibleInterface *statusBarAccessible(const QString &, QObject *object)
{
    if (auto *bar = qobject_cast<TStatusBar *>(object))
        return new QAccessibleWidget(bar, QAccessible::StatusBar);
    // Null leaves the object to the other installed factories.
    return nullptr;
}

} // namespace

TStatusBar::TStatusBar(const QList<int> &panelWidths, QWidget *parent)
    : QWidget(parent)
{
    // The static's initialiser runs once per process, so only the first bar installs the factory.
    static const bool installed = [] {
        QAccessible::installFactory(statusBarAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    int left = 0;
    for (int width : panelWidths) {
        auto *panel = new QLabel(this);
        panel->setObjectName(QStringLiteral("Panel%1").arg(m_panels.size()));
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
        panel->setIndent(2);
        panel->setTextFormat(Qt::PlainText);
        // Widths 100 and 50 give labels at 0 and 100, 98 and 48 wide: two pixels part neighbours.
        panel->setGeometry(left, 2, width - 2, 17);
        m_panels.append(panel);
        left += width;
    }
}

QString TStatusBar::panelText(int index) const
{
    return m_panels.at(index)->text();
}

void TStatusBar::setPanelText(int index, const QString &text)
{
    QLabel *panel = m_panels.at(index);
    // Without this, a repeated text would be announced again.
    if (panel->text() == text)
        return;
    // The label tells assistive technology that its name, which is its text, changed.
    panel->setText(text);
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    if (QAccessible::isActive() && !text.isEmpty()) {
        QAccessibleAnnouncementEvent announcement(panel, text);
        QAccessible::updateAccessibility(&announcement);
    }
#endif
}
