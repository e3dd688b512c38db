#pragma once

// Hooks for tests and fuzz targets only: the program never sets them, and while they are not
// set they change nothing.
namespace TestHooks {

// Makes the allocation after the next n fail, as when the system has no memory left; a
// negative n turns it off. Counted are the large blocks the program asks the system for
// itself, and whatever a test counts on top (tests/support/failingnew.h counts operator new).
void failAllocationAfter(long n) noexcept;
// True when this allocation is to fail; counts it down while armed.
bool allocationFails() noexcept;
// True while armed and not yet failed.
bool allocationArmed() noexcept;

} // namespace TestHooks
