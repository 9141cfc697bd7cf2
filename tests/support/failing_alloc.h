// An operator new that fails the Nth allocation made on the calling thread,
// for walking a call over every allocation it makes. Other threads are never
// affected.
#pragma once

#include <cstddef>

namespace bmc::test {

// From now on, the nth allocation of this thread (1 = the next one) fails:
// operator new throws std::bad_alloc, the nothrow form returns null.
void FailAllocationAfter(size_t nth);
// Stops failing; true when the armed allocation was reached (and failed).
bool StopFailingAllocations();

}  // namespace bmc::test
