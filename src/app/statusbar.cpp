#include "app/statusbar.h"

#include <QLabel>

TStatusBar::TStatusBar(const QList<int> &panelWidths, QWidget *parent)
    : QWidget(parent)
{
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
    m_panels.at(index)->setText(text);
}
