#pragma once

#include "app/failurereport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

// Presses OK on every message box the way a user would, so that a failure report never
// blocks a benchmark; keeps the texts it saw.
class BoxCatcher
{
public:
    BoxCatcher()
    {
        // The benchmark stands in for the program's start, which installs the report.
        InstallFailureReport();
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start(5);
    }
    QStringList texts;

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        texts << box->text();
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }
    QTimer m_timer;
};
