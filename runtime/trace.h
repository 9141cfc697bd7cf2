// Debugger-output trace lines: "file(line) : Class::Member() - entry\n".
// The writing side stays inside the library; hosts see only the sink.
#pragma once

#include "runtime/trace_sink.h"

namespace bmc::trace {

bool Enabled();  // one cheap check before any formatting
void Write(const char* file, int line, const char* text) noexcept;
// name followed by suffix (" - entry\n"), with the same prefix as Write.
void WriteMember(const char* file, int line, const char* name, const char* suffix) noexcept;

}  // namespace bmc::trace

// text is the whole line after the "%s(%d) : " prefix, newline included.
#define BMC_TRACE(text)                                                           \
  do {                                                                            \
    if (::bmc::trace::Enabled()) ::bmc::trace::Write(__FILE__, __LINE__, (text)); \
  } while (0)

// The common entry and exit lines of a member: BMC_ENTRY("CTolAxis::Stop()").
#define BMC_ENTRY(name) BMC_TRACE(name " - entry\n")
#define BMC_EXIT(name) BMC_TRACE(name " - exit\n")
