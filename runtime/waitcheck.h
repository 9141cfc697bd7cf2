// A host's say in how long its own thread waits on a line. A script
// interpreter must see its user's Ctrl-C while a call waits for a reply, but
// it can look for one only on its own terms (its lock held, at its own
// points), which a signal handler cannot. So the host leaves a check with
// the thread, and the thread's waits ask it: a wait that a signal cuts short
// at once, a wait without limit once a period, any wait that has lasted a
// period when it wakes, and a call that waits in many short exchanges (an
// XY move polling its axes until they are done) once a period. Giving up
// ends that wait as its time-out would (the exchange fails as a time-out
// does), and every later wait of the thread at once, until the check is set
// again or removed. Threads without a check wait as they always did.
#pragma once

#include <cstdint>

#include "runtime/export.h"

namespace bmc {

// True: give up. Runs on the waiting thread, inside the library's call (a
// line's lock held): it must not call into the library.
using WaitCheck = bool (*)(void* context);

// For the calling thread; a null check removes it. A period of 0 is taken
// as 1 ms.
BMC_API void SetWaitCheck(WaitCheck check, void* context, uint32_t periodMs);

}  // namespace bmc
