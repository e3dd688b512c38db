#include "app/failurereport.h"

#include "base/exceptions.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QWidget>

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
    QMessageBox box(icon, title, text, QMessageBox::Ok);
    // Failure texts carry what the user typed; it is shown as typed, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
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
