#pragma once

#include <exception>

// The rule for every event the program handles: a failure that escapes the handler ends that
// handler only. It goes to the failure report and never crosses the event loop, so the program
// goes on. Components guard the events they deliver with Guarded; what the report looks like
// is the application's business, installed once at start.

// Shows one failure; null for a failure that is no std::exception.
using FailureReporter = void (*)(const std::exception *failure);

// Replaces the reporter. Until one is installed, failures are written to the error output.
void SetFailureReporter(FailureReporter reporter) noexcept;

// Hands a caught failure to the reporter; whatever the reporter itself throws is dropped.
void ReportFailure(const std::exception *failure) noexcept;

// Runs one handler; whatever it throws ends it and comes up in the failure report.
template <typename Handler>
void Guarded(Handler &&handler) noexcept
{
    try {
        handler();
    } catch (const std::exception &e) {
        ReportFailure(&e);
    } catch (...) {
        ReportFailure(nullptr);
    }
}
