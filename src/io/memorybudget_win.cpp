#include "io/memorysystem.h"

#include "io/memorybudget.h"

#include <algorithm>
#include <windows.h>
#include <psapi.h>

// Windows does not overcommit: every allocation is charged to the commit limit (memory plus
// page file) at once and fails for real when none is left. What the process may take is the
// least of the commit still available to it, the physical memory available less the share the
// rest of the desktop keeps (paging received text in and out leaves no usable desktop), and
// the limits of a job object it runs in.
struct MemorySources
{
};

namespace {

// JOBOBJECT_MEMORY_USAGE_INFORMATION, which not every set of headers declares.
struct JobMemoryUsage
{
    ULONG64 jobMemory;
    ULONG64 peakJobMemoryUsed;
};
constexpr auto kJobObjectMemoryUsageInformation = JOBOBJECTINFOCLASS(28);

qint64 jobLeft()
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
    if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits,
            sizeof limits, nullptr))
        return MemoryBudget::kNoLimit;
    qint64 left = MemoryBudget::kNoLimit;
    const DWORD flags = limits.BasicLimitInformation.LimitFlags;
    if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) {
        PROCESS_MEMORY_COUNTERS_EX counters {};
        if (::GetProcessMemoryInfo(::GetCurrentProcess(),
                reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&counters), sizeof counters))
            left = std::min(
                left, qint64(limits.ProcessMemoryLimit) - qint64(counters.PrivateUsage));
    }
    if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY) {
        JobMemoryUsage usage {};
        if (::QueryInformationJobObject(
                nullptr, kJobObjectMemoryUsageInformation, &usage, sizeof usage, nullptr))
            left = std::min(left, qint64(limits.JobMemoryLimit) - qint64(usage.jobMemory));
    }
    return left;
}

} // namespace

std::shared_ptr<MemorySources> discoverMemory(const std::string &)
{
    return std::make_shared<MemorySources>();
}

qint64 readMemoryLeft(const MemorySources &)
{
    MEMORYSTATUSEX status {};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status))
        return MemoryBudget::kNoLimit;
    const qint64 commit = qint64(status.ullAvailPageFile);
    const qint64 physical = qint64(status.ullAvailPhys)
        - qint64(status.ullTotalPhys) / MemoryBudget::kSystemShare;
    return std::min({commit, physical, jobLeft()});
}
