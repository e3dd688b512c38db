#pragma once

// Hooks for tests and fuzz targets only: the program never sets them, and while they are not
// set they change nothing.
namespace TestHooks {

// Makes the allocation after the next n fail, as when the system has no memory left; a
// negative n turns it off. Counted are the large blocks the program asks the system for
// itself, and whatever a test counts on top (tests/support/failingnew.h counts operator new),
// inside an AllocationScope.
void failAllocationAfter(long n) noexcept;
// True when this allocation is to fail; counts it down while armed.
bool allocationFails() noexcept;
// True while armed and not yet failed.
bool allocationArmed() noexcept;

// Allocations are counted only on a thread inside such a scope. The text model marks its edits
// with one, so that a failure is injected where the program is written to recover from it, and
// never into the toolkit's own code, which is not. Costs an increment when not testing.
class AllocationScope
{
public:
    AllocationScope() noexcept;
    ~AllocationScope();
    AllocationScope(const AllocationScope &) = delete;
    AllocationScope &operator=(const AllocationScope &) = delete;
};

} // namespace TestHooks
