#pragma once

#include <QList>
#include <QWidget>

class QLabel;

// A status bar of fixed-width panels, each with its own text. Assistive technology sees a
// status bar whose panels are labels that read as their text; each new text of a panel is
// announced once.
class TStatusBar : public QWidget
{
    Q_OBJECT

public:
    explicit TStatusBar(const QList<int> &panelWidths, QWidget *parent = nullptr);

    int panelCount() const { return int(m_panels.size()); }
    QString panelText(int index) const;
    void setPanelText(int index, const QString &text);
    QLabel *panel(int index) const { return m_panels.at(index); }

private:
    QList<QLabel *> m_panels;
};
