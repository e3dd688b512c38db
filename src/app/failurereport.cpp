#include "app/failurereport.h"

#include "app/fixedsize.h"
#include "base/exceptions.h"

#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <QWidget>

namespace {

// The window a box belongs to, so that the window system shows the box over it: the box
// already open, else the active window, else the main window.
QWidget *boxOwner()
{
    if (QWidget *modal = QApplication::activeModalWidget())
        return modal;
    QWidget *active = QApplication::activeWindow();
    if (active && active->windowType() != Qt::Popup)
        return active;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (window->isVisible() && window->windowType() == Qt::Window)
            return window;
    }
    return nullptr;
}

} // namespace

QString ApplicationTitleFromPath(const QString &programPath)
{
    QString name = QFileInfo(programPath).fileName();
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString ApplicationTitle()
{
    QString path = QCoreApplication::applicationFilePath();
    if (path.isEmpty() && !QCoreApplication::arguments().isEmpty())
        path = QCoreApplication::arguments().constFirst();
    return ApplicationTitleFromPath(path);
}

QString FailureReportText(const QString &message)
{
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + QLatin1Char('.');
    return message;
}

void ShowMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    // The box is its owner's child, so that it shows over it; should the owner go while the
    // box is open, the box goes with it.
    QPointer<QMessageBox> box = new QMessageBox(icon, title, text, QMessageBox::Ok, boxOwner());
    // Failure texts carry what the user typed; it is shown as typed, never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::ApplicationModal);
    FollowMaximizedState(box);
    box->exec();
    delete box;
}

void ShowFailureReport(const QString &message)
{
    if (QWidget *grabber = QWidget::mouseGrabber())
        grabber->releaseMouse();
    ShowMessageBox(QMessageBox::Critical, ApplicationTitle(), FailureReportText(message));
}

void ReportException(const std::exception &e) noexcept
{
    try {
        if (auto *own = dynamic_cast<const Exception *>(&e))
            ShowFailureReport(own->message());
        else
            ShowFailureReport(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        // Nothing sensible is left to do if even the report fails.
    }
}

void InstallFailureReport()
{
    SetFailureReporter([](const std::exception *failure) {
        if (failure)
            ReportException(*failure);
        else
            ShowFailureReport(QStringLiteral("Unknown failure"));
    });
}
