#include "base/eventguard.h"

#include <atomic>
#include <cstdio>

namespace {

std::atomic<FailureReporter> g_reporter {nullptr};

} // namespace

void SetFailureReporter(FailureReporter reporter) noexcept
{
    g_reporter.store(reporter);
}

void ReportFailure(const std::exception *failure) noexcept
{
    try {
        if (const FailureReporter reporter = g_reporter.load()) {
            reporter(failure);
            return;
        }
        std::fprintf(stderr, "Unhandled failure: %s\n", failure ? failure->what() : "unknown");
    } catch (...) {
        // Nothing sensible is left to do if even the report fails.
    }
}
