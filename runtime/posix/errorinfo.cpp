// The per-thread error object: the latest SetErrorInfo replaces the earlier.
#include "runtime/posix/com.h"

#include <new>
#include <string>
#include <utility>

#include "runtime/com.h"
#include "runtime/ref.h"

namespace {

// The two interfaces are the writing and the reading side of one object: SetErrorDescription fills
// it through ICreateErrorInfo, then queries for IErrorInfo to put it in the thread's slot.
class ErrorObject final : public bmc::Counted<ICreateErrorInfo, IErrorInfo> {
 public:
  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID g) override {
    guid_ = g;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR s) override { return Store(&source_, s); }
  HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR s) override { return Store(&description_, s); }
  HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR s) override { return Store(&helpFile_, s); }
  HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD c) override {
    helpContext_ = c;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetGUID(GUID* g) override {
    if (!g) return E_INVALIDARG;
    *g = guid_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override { return Hand(source_, out); }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override { return Hand(description_, out); }
  HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) override { return Hand(helpFile_, out); }
  HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* out) override {
    if (!out) return E_INVALIDARG;
    *out = helpContext_;
    return S_OK;
  }

 private:
  ~ErrorObject() = default;

  // Copies up to the first NUL, so the caller may free its string straight afterwards and "ab\0c"
  // is kept as "ab". Null leaves the field empty.
  static HRESULT Store(std::u16string* field, LPOLESTR s) {
    field->clear();
    for (; s && *s; ++s) field->push_back(*s);
    return S_OK;
  }
  // Each call allocates a new string, which the caller frees; the object keeps its own text.
  static HRESULT Hand(const std::u16string& field, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  GUID guid_ = GUID_NULL;
  std::u16string source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

struct ThreadErrorSlot {
  IErrorInfo* info = nullptr;
  // The main thread's slot goes before a host's globals, whose destructors
  // may still fail a call and report it here: nothing is left dangling.
  ~ThreadErrorSlot() {
    if (IErrorInfo* last = std::exchange(info, nullptr)) last->Release();
  }
};
// One slot per thread: a failure recorded on one thread is not seen from another.
thread_local ThreadErrorSlot t_error;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = new (std::nothrow) ErrorObject();
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(ULONG /*reserved*/, IErrorInfo* info) {
  // Counted before the old object is released, as both may be the same: a count of 1 goes to 2 and
  // back to 1, never through 0. A null info just clears the slot.
  if (info) info->AddRef();
  IErrorInfo* old = t_error.info;
  t_error.info = info;
  // Released last, when the slot already holds its new value, so nothing run by this release can
  // find the old pointer there.
  if (old) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG /*reserved*/, IErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = t_error.info;  // the caller takes the thread's reference
  // No Release here, because the reference moved to the caller.
  t_error.info = nullptr;
  return *out ? S_OK : S_FALSE;
}
