#pragma once

#include "app/form1.h"

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

// One message box as the user saw it.
struct SeenMessageBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    int buttonCount = 0;
    bool hasOk = false;
};

// Watches for application-modal message boxes while it lives, records each one and presses
// its OK button, the way a user would.
class MessageBoxCatcher : public QObject
{
    Q_OBJECT

public:
    MessageBoxCatcher();
    QList<SeenMessageBox> boxes;

private:
    void poll();
    QTimer m_timer;
};

// Whether the test runs under Wine rather than on Windows itself: some of what Windows does,
// Wine does not do, and those tests say so and step aside.
bool runningUnderWine();

// A window whose local-address lookup answers with the given address, so that tests do not
// depend on the machine's own name.
std::unique_ptr<TForm1> makeForm(const QString &localAddress = QStringLiteral("127.0.0.1"));
