#pragma once

#include "base/eventguard.h"

#include <QMessageBox>
#include <QString>
#include <exception>

// The caption of failure reports: the program file's name without its directory and without
// everything from its first ".", every character after the first in lower case.
QString ApplicationTitleFromPath(const QString &programPath);
QString ApplicationTitle();

// The text a failure report shows for a failure message: one "." is added when the last
// character sorts after "." (letters, digits, anything non-ASCII).
QString FailureReportText(const QString &message);

// Every message box of the program goes through here: an application-modal QMessageBox with
// one OK button, run in its own event loop so that link events keep being dispatched.
void ShowMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text);

// The default failure report: a stop box with the application's title as caption.
void ShowFailureReport(const QString &message);

// Shows a caught failure in the default failure report.
void ReportException(const std::exception &e) noexcept;

// Makes the default failure report the one every guarded event reports to.
void InstallFailureReport();
