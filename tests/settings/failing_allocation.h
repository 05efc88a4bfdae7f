// Makes one allocation of the test program fail. The program replaces the global operator new
// and delete (failing_allocation.cc); the library's code is linked into it, so its allocations
// go through them as well.
#pragma once

namespace testing_support {

// From now on, the n-th allocation (n >= 1) throws std::bad_alloc; the ones after it succeed.
void FailAllocation(long n);
// Stops it; returns whether the armed allocation was reached (and so failed).
bool StopFailingAllocations();
// Allocations since the program started (for sizing a test).
long AllocationCount();

}  // namespace testing_support
