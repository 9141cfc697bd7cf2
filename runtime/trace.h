// Debugger-output trace lines: "file(line) : Class::Member() - entry\n".
#pragma once

#include <functional>
#include <string>

#include "runtime/export.h"

namespace bmc::trace {

// Receives one finished line (prefix included). On Windows the line also goes
// to OutputDebugStringA; on POSIX nothing is written unless a sink is set.
using Sink = std::function<void(const std::string& line)>;

BMC_API void SetSink(Sink sink);  // an empty sink switches tracing off again
BMC_API bool Enabled();           // one cheap check before any formatting
BMC_API void Write(const char* file, int line, const char* text) noexcept;
// name followed by suffix (" - entry\n"), with the same prefix as Write.
BMC_API void WriteMember(const char* file, int line, const char* name, const char* suffix) noexcept;

}  // namespace bmc::trace

// text is the whole line after the "%s(%d) : " prefix, newline included.
#define BMC_TRACE(text)                                                           \
  do {                                                                            \
    if (::bmc::trace::Enabled()) ::bmc::trace::Write(__FILE__, __LINE__, (text)); \
  } while (0)

// The common entry and exit lines of a member: BMC_ENTRY("CTolAxis::Stop()").
#define BMC_ENTRY(name) BMC_TRACE(name " - entry\n")
#define BMC_EXIT(name) BMC_TRACE(name " - exit\n")
