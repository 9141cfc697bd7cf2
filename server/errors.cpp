/*
 * Keeps the calling thread's error object in step with its latest failure: each report replaces
 * the earlier text and advances a per-thread counter, so dispatch can compare counts around a
 * call.
 */
#include "server/errors.h"

namespace bmc {

namespace {
thread_local uint64_t t_reports = 0;
}  // namespace

uint64_t ReportCount() noexcept { return t_reports; }

void ReportError(const char* message) noexcept {
  // Counted before anything can fail, so a report whose text could not be made still counts.
  ++t_reports;
  // Whatever cannot be made, the earlier failure's text must not stay.
  ClearError();
  BSTR text = nullptr;
  try {
    text = AllocBstr(message ? message : "");
  } catch (...) {
    return;
  }
  if (!text) return;
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
      create->SetDescription(text);
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  SysFreeString(text);
}

void ClearError() { SetErrorInfo(0, nullptr); }

}  // namespace bmc
