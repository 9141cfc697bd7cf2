/*
 * Calls automation members by name through IDispatch: the name is resolved to a DISPID, the
 * arguments are packed into DISPPARAMS, and Invoke runs the member. The small builders make the
 * VARIANT arguments, which Call does not clear.
 */
#include "support/com_helpers.h"

#include <algorithm>
#include <vector>

namespace bmc::test {

DISPID IdOf(IDispatch* d, const char* name) {
  std::u16string wide = Utf16FromAscii(name);
  LPOLESTR names[] = {reinterpret_cast<LPOLESTR>(wide.data())};
  DISPID id = DISPID_UNKNOWN;
  d->GetIDsOfNames(GUID_NULL, names, 1, 0x409, &id);
  return id;
}

HRESULT Call(IDispatch* d, const char* name, WORD flags, std::initializer_list<VARIANT> args, VARIANT* result,
             std::string* description) {
  const DISPID id = IdOf(d, name);
  if (id == DISPID_UNKNOWN) return DISP_E_UNKNOWNNAME;
  // DISPPARAMS holds the arguments last first: (1, 2, 3) is passed as 3, 2, 1.
  std::vector<VARIANT> reversed(args.begin(), args.end());
  std::reverse(reversed.begin(), reversed.end());
  // A put must name its new value with this DISPID. Being the last argument, the value sits at
  // index 0 after the reversal, where named arguments belong.
  DISPID putId = DISPID_PROPERTYPUT;
  const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  DISPPARAMS params{reversed.data(), put ? &putId : nullptr, static_cast<UINT>(reversed.size()), put ? 1u : 0u};
  EXCEPINFO excep{};
  UINT argErr = 0;
  const HRESULT hr = d->Invoke(id, GUID_NULL, 0x409, flags, &params, result, &excep, &argErr);
  if (description) *description = NarrowFromBstr(excep.bstrDescription).value_or("");
  // The caller of Invoke owns these strings; SysFreeString accepts null.
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrHelpFile);
  return hr;
}

VARIANT Long(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}

VARIANT Text(const char* s) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BSTR;
  x.bstrVal = AllocBstr(s);
  return x;
}

VARIANT Object(IUnknown* p) {
  VARIANT x;
  VariantInit(&x);
  // Without an AddRef, a VariantClear on this would release a reference that was not taken.
  x.vt = VT_UNKNOWN;
  x.punkVal = p;
  return x;
}

VARIANT RefTo(VARIANT* target) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BYREF | VT_VARIANT;
  x.pvarVal = target;
  return x;
}

}  // namespace bmc::test
