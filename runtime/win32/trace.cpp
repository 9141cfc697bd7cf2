/*
 * Passes each trace line to the Windows debugger, up to its first NUL.
 */
#include <windows.h>

#include "runtime/trace_platform.h"

namespace bmc::trace::platform {

const bool kAlwaysWrites = true;
void WriteDebuggerOutput(const std::string& line) { OutputDebugStringA(line.c_str()); }

}  // namespace bmc::trace::platform
