// The trace every transport operation writes, and the one place where the
// transport stops an exception: "Class::Member() - entry", the body, then
// "Class::Member() - exit" only when the body succeeded. An exception out of
// the body (memory exhausted, above all) ends the operation as a failure;
// the bodies are written so that stopping anywhere leaves the line closed
// or as it was.
#pragma once

#include <type_traits>
#include <utility>

#include "runtime/trace.h"

namespace bmc {

struct TraceSite {
  const char* file;
  int line;
  const char* entry;  // "CRS232Interface::Send()"
  const char* exit;   // the same, but where the exit line is irregular
};

#define BMC_SITE(name) (::bmc::TraceSite{__FILE__, __LINE__, name, name})
// For the few operations whose exit line differs from their entry line.
#define BMC_SITE_EXIT(entryName, exitName) (::bmc::TraceSite{__FILE__, __LINE__, entryName, exitName})

// body returns bool (false: failed, no exit line) or a value (always done).
template <class Body>
auto Traced(const TraceSite& site, Body&& body) noexcept -> decltype(body()) {
  using Result = decltype(body());
  try {
    if (trace::Enabled()) trace::WriteMember(site.file, site.line, site.entry, " - entry\n");
    Result result = body();
    bool succeeded = true;
    if constexpr (std::is_same_v<Result, bool>) succeeded = result;
    if (succeeded && trace::Enabled()) trace::WriteMember(site.file, site.line, site.exit, " - exit\n");
    return result;
  } catch (...) {
    return Result{};
  }
}

// Runs undo when it goes out of scope, unless Keep() was called first.
template <class Undo>
class UndoUnlessKept {
 public:
  explicit UndoUnlessKept(Undo undo) : undo_(std::move(undo)) {}
  UndoUnlessKept(const UndoUnlessKept&) = delete;
  UndoUnlessKept& operator=(const UndoUnlessKept&) = delete;
  ~UndoUnlessKept() {
    if (!kept_) undo_();
  }
  void Keep() { kept_ = true; }

 private:
  Undo undo_;
  bool kept_ = false;
};

}  // namespace bmc
