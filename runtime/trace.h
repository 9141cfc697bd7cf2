// Debugger-output trace lines: "file(line) : Class::Member() - entry\n".
// The writing side stays inside the library; hosts see only the sink.
#pragma once

#include <type_traits>

#include "runtime/trace_sink.h"

namespace bmc::trace {

bool Enabled();  // one cheap check before any formatting
void Write(const char* file, int line, const char* text) noexcept;

// Where an operation's entry and exit lines come from. With cls set, the
// name reads "cls::name()" (a member's __func__); without it, name is the
// whole name. exitName, where set, is the exit line's irregular name. A
// site without a name writes no lines.
struct Site {
  const char* file;
  int line;
  const char* cls;
  const char* name;
  const char* exitName;
};
void WriteSite(const Site& site, bool exit) noexcept;
// The entry line, and the exit line, of a step inside a traced operation.
inline void Entry(const Site& site) noexcept {
  if (Enabled()) WriteSite(site, false);
}
inline void Exit(const Site& site) noexcept {
  if (Enabled()) WriteSite(site, true);
}

// What a layer's results mean: a bool false is a failure, any other value
// is always done, and an exception ends the operation as a value-initialised
// result (false, for the bool operations).
struct PlainOutcome {
  template <class Result>
  bool Succeeded(const Result& result) const {
    if constexpr (std::is_same_v<Result, bool>) return result;
    return true;
  }
  template <class Result>
  static Result Caught() noexcept {
    return Result{};
  }
};

// The one frame every traced operation of every layer runs in: the entry
// line, the body, and the exit line only when the body succeeded. No
// exception leaves it; Outcome says what one becomes and what counts as
// success (it is made before the entry line, for a layer that notes
// something first).
template <class Outcome = PlainOutcome, class Body>
auto Run(const Site& site, Body&& body) noexcept -> decltype(body()) {
  using Result = decltype(body());
  Outcome outcome;
  if (site.name) Entry(site);
  Result result{};
  try {
    result = body();
  } catch (...) {
    result = Outcome::template Caught<Result>();
  }
  if (outcome.Succeeded(result) && site.name) Exit(site);
  return result;
}

}  // namespace bmc::trace

// text is the whole line after the "%s(%d) : " prefix, newline included.
#define BMC_TRACE(text)                                                           \
  do {                                                                            \
    if (::bmc::trace::Enabled()) ::bmc::trace::Write(__FILE__, __LINE__, (text)); \
  } while (0)

// The entry and exit lines of an operation whose trace is written by hand:
// BMC_ENTRY("CTolAxis::Stop()").
#define BMC_ENTRY(name) BMC_TRACE(name " - entry\n")
#define BMC_EXIT(name) BMC_TRACE(name " - exit\n")

// A site named in full ("CRS232Interface::Send()"), and one whose exit line
// reads differently from its entry line.
#define BMC_SITE(name) (::bmc::trace::Site{__FILE__, __LINE__, nullptr, name, nullptr})
#define BMC_SITE_EXIT(entryName, exitName) (::bmc::trace::Site{__FILE__, __LINE__, nullptr, entryName, exitName})
// The site of a member, named by its class and function: BMC_MEMBER_SITE("CTolXYTable", name).
#define BMC_MEMBER_SITE(cls, name) (::bmc::trace::Site{__FILE__, __LINE__, cls, name, nullptr})
