#include "server/errors.h"
#include "runtime/errortext.h"

namespace bmc {

namespace {
thread_local uint64_t t_reports = 0;
}  // namespace

uint64_t ReportCount() noexcept { return t_reports; }

void ReportError(const char* message) noexcept {
  ++t_reports;
  // Whatever cannot be made, the earlier failure's text must not stay.
  ClearError();
  try {
    SetErrorDescription(message ? message : "");
  } catch (...) {
    // No memory for the text: the failure is left without one.
  }
}

void ClearError() { SetErrorInfo(0, nullptr); }

}  // namespace bmc
