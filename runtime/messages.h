// The calling thread's window-message queue, as far as the library uses it:
// hosts let one waiting message run while they wait for the hardware.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/export.h"

namespace bmc {

// Takes at most one waiting message of the calling thread and hands it to
// its handler (on Windows: translated and dispatched to its window
// procedure). A quit message at the head of the queue stays there for the
// host's own loop. True when a message was handled.
BMC_API bool PumpOneWindowMessage();

// The XY table's wait step: takes at most one waiting message of the calling
// thread, whatever it is, and dispatches it. Unlike PumpOneWindowMessage a
// quit message is taken and dispatched like any other. True when a message
// was taken.
BMC_API bool DispatchOneWaitingMessage();

#ifndef _WIN32
// POSIX hosts post to their own thread's queue; the handler runs inside the
// pump call that takes the message.
constexpr uint32_t kQuitMessage = 0x0012;
BMC_API void PostThreadMessageToSelf(uint32_t message, std::function<void()> handler);
BMC_API void PostQuitMessageToSelf();
// Messages waiting on the calling thread, and whether the first is the quit.
BMC_API size_t PendingThreadMessages();
BMC_API bool QuitMessageAtHead();
// Removes everything waiting on the calling thread (for a host's shutdown).
BMC_API void ClearThreadMessages();
#endif

}  // namespace bmc
