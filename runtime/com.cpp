// Helpers written once over the platform's COM calls (real or our own).
#include "runtime/com.h"
#include "runtime/errortext.h"

namespace bmc {

std::u16string Utf16FromAscii(const char* text) {
  std::u16string out;
  // Going through unsigned char keeps a byte of 0x80 or above from sign-extending: 0xE9 becomes
  // 0x00E9, not 0xFFE9. A null text gives an empty string.
  for (; text && *text; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  return out;
}

HRESULT ResolveProgID(const char* progId, CLSID* clsid) {
  const std::u16string name = Utf16FromAscii(progId);
  return CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(name.c_str()), clsid);
}

HRESULT CreateInstanceByProgID(const char* progId, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CLSID clsid;
  HRESULT hr = ResolveProgID(progId, &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, out);
}

std::optional<std::string> TakeErrorDescription() {
  IErrorInfo* info = nullptr;
  // S_FALSE, the answer when the thread has no error object, is itself a success code, so the test
  // is against S_OK. Taking the object empties the thread's slot: a second call in a row finds
  // none.
  if (GetErrorInfo(0, &info) != S_OK || !info) return std::nullopt;
  BSTR text = nullptr;
  std::optional<std::string> result;
  if (SUCCEEDED(info->GetDescription(&text))) result = NarrowFromBstr(text).value_or("");
  SysFreeString(text);
  info->Release();
  return result;
}

void SetErrorDescription(const std::string& text) noexcept {
  BSTR description = nullptr;
  // The function is noexcept, so an exception escaping from the string's allocation would end the
  // process; the description is dropped instead.
  try {
    description = AllocBstr(text);
  } catch (...) {
    return;
  }
  if (!description) return;
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
      create->SetDescription(description);
      // The thread's slot takes its own reference, so both references held here are still released
      // below.
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  SysFreeString(description);
}

}  // namespace bmc
