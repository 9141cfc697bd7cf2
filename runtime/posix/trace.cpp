/*
 * Drops the debugger line, so here trace output reaches only a sink.
 */
#include "runtime/trace_platform.h"

namespace bmc::trace::platform {

const bool kAlwaysWrites = false;
void WriteDebuggerOutput(const std::string&) {}

}  // namespace bmc::trace::platform
