// Where the platform's debugger output goes: runtime/posix/trace.cpp and
// runtime/win32/trace.cpp.
#pragma once

#include <string>

namespace bmc::trace::platform {

// Windows writes every line, as a debugger may attach at any time; POSIX has
// no debugger output and writes only to a sink.
extern const bool kAlwaysWrites;
void WriteDebuggerOutput(const std::string& line);

}  // namespace bmc::trace::platform
