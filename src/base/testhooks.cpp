#include "base/testhooks.h"

#include <atomic>

namespace {

// Allocations left before one fails; negative when off.
std::atomic<long> g_left {-1};
thread_local int t_scopes = 0;

} // namespace

void TestHooks::failAllocationAfter(long n) noexcept
{
    g_left.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

TestHooks::AllocationScope::AllocationScope() noexcept
{
    ++t_scopes;
}

TestHooks::AllocationScope::~AllocationScope()
{
    --t_scopes;
}

bool TestHooks::allocationFails() noexcept
{
    if (t_scopes == 0)
        return false;
    long left = g_left.load(std::memory_order_relaxed);
    while (left >= 0) {
        // One failure, then off: what runs after it (the failure's own handling) may allocate.
        const long next = left == 0 ? -1 : left - 1;
        if (g_left.compare_exchange_weak(left, next, std::memory_order_relaxed))
            return left == 0;
    }
    return false;
}

bool TestHooks::allocationArmed() noexcept
{
    return g_left.load(std::memory_order_relaxed) >= 0;
}
