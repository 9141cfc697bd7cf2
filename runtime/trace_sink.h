// Where the library's trace lines go: a host sets a sink to read them.
// Each line reads "file(line) : Class::Member() - entry\n".
#pragma once

#include <functional>
#include <string>

#include "runtime/export.h"

namespace bmc::trace {

// Receives one finished line (prefix included). On Windows the line also goes
// to OutputDebugStringA; on POSIX nothing is written unless a sink is set.
using Sink = std::function<void(const std::string& line)>;

BMC_API void SetSink(Sink sink);  // an empty sink switches tracing off again

}  // namespace bmc::trace
