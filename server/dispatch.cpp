#include "server/dispatch.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "server/errors.h"

namespace bmc::dispatch {
namespace {

bool SameIgnoringCase(const OLECHAR* wide, const std::string& ascii) {
  size_t i = 0;
  for (; wide[i] && i < ascii.size(); ++i) {
    const OLECHAR c = wide[i];
    if (c > 0x7F) return false;
    if (std::tolower(static_cast<unsigned char>(c)) != std::tolower(static_cast<unsigned char>(ascii[i]))) return false;
  }
  return !wide[i] && i == ascii.size();
}

bool NameMatches(const Member& m, const OLECHAR* name) {
  if (SameIgnoringCase(name, m.name)) return true;
  if (m.kind == Kind::Get) return SameIgnoringCase(name, std::string("get_") + m.name);
  if (m.kind == Kind::Put) return SameIgnoringCase(name, std::string("put_") + m.name);
  return false;
}

const Member* Find(const MemberTable& table, DISPID id, Kind kind) {
  for (const Member* m = table.begin; m != table.end(); ++m)
    if (m->id == id && m->kind == kind) return m;
  return nullptr;
}

// Script hosts call `x = obj.Prop` and `obj.Method` with the method and get
// flags together; a put-ref stands for the put of an object-valued property.
const Member* Choose(const MemberTable& table, DISPID id, WORD flags) {
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    const Member* put = Find(table, id, Kind::Put);
    if (put && !(flags & DISPATCH_PROPERTYPUT) && !put->objectValued) return nullptr;
    return put;
  }
  if (flags & DISPATCH_PROPERTYGET) {
    if (const Member* get = Find(table, id, Kind::Get)) return get;
  }
  if (flags & DISPATCH_METHOD) {
    if (const Member* method = Find(table, id, Kind::Method)) return method;
    return Find(table, id, Kind::Get);
  }
  return nullptr;
}

}  // namespace

HRESULT GetIDsOfNames(const MemberTable& table, LPOLESTR* names, UINT count, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (!names[0]) return DISP_E_UNKNOWNNAME;
  for (const Member* m = table.begin; m != table.end(); ++m) {
    if (NameMatches(*m, names[0])) {
      ids[0] = m->id;
      // Named arguments are not supported: every further name is unknown.
      return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

namespace {

// What Windows answers for argument arrays that do not fit the call; nothing
// outside the arrays is read.
HRESULT CheckArguments(const Member& m, const DISPPARAMS& dp) {
  if (dp.cArgs > 0 && !dp.rgvarg) return E_INVALIDARG;
  if (dp.cNamedArgs > 0 && !dp.rgdispidNamedArgs) return E_INVALIDARG;
  if (dp.cNamedArgs > dp.cArgs) return E_INVALIDARG;
  // A put names its value DISPID_PROPERTYPUT, and names nothing else; other
  // calls take their arguments by position only.
  if (m.kind == Kind::Put) {
    if (dp.cNamedArgs != 1 || dp.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
  } else if (dp.cNamedArgs != 0) {
    return DISP_E_PARAMNOTFOUND;
  }
  return S_OK;
}

}  // namespace

HRESULT Invoke(const MemberTable& table, IDispatch* self, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excep, UINT* argErr) {
  const uint64_t reportsBefore = ReportCount();
  HRESULT hr;
  try {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (!params) params = &none;
    const Member* m = Choose(table, id, flags);
    if (!m || !m->invoke) {
      hr = DISP_E_MEMBERNOTFOUND;
    } else if (hr = CheckArguments(*m, *params); SUCCEEDED(hr)) {
      if (result) VariantInit(result);
      hr = m->invoke(self, params, result, argErr);
      if (FAILED(hr) && hr != DISP_E_BADPARAMCOUNT && hr != DISP_E_TYPEMISMATCH && hr != DISP_E_PARAMNOTFOUND &&
          hr != DISP_E_NONAMEDARGS && hr != DISP_E_OVERFLOW && hr != E_INVALIDARG && excep) {
        // The member failed: hand its description to the host as the
        // exception, which is how script hosts learn the text.
        std::memset(excep, 0, sizeof *excep);
        excep->scode = hr;
        if (auto text = TakeErrorDescription()) excep->bstrDescription = AllocBstr(*text);
        hr = DISP_E_EXCEPTION;
      }
    }
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  // Failures of the call itself carry no description of their own.
  if (FAILED(hr) && hr != DISP_E_EXCEPTION && ReportCount() == reportsBefore) ClearError();
  return hr;
}

bool CanTakeNumber(VARTYPE base) {
  switch (base) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BOOL:
    case VT_BSTR: return true;
    default: return false;
  }
}

size_t NumberSize(VARTYPE base) {
  switch (base) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE: return 8;
    default: return 4;
  }
}

void StoreLong(VARIANT* v, LONG x) {
  v->vt = VT_I4;
  v->lVal = x;
}

void StoreUnsigned(VARIANT* v, ULONG x) {
  if (x <= static_cast<ULONG>(std::numeric_limits<LONG>::max())) {
    StoreLong(v, static_cast<LONG>(x));
  } else {
    v->vt = VT_R8;
    v->dblVal = static_cast<double>(x);
  }
}

void StoreFloat(VARIANT* v, FLOAT x) {
  v->vt = VT_R4;
  v->fltVal = x;
}

WrittenOuts*& WrittenOuts::Current() {
  thread_local WrittenOuts* current = nullptr;
  return current;
}

VARIANT* ByRefTarget(VARIANT* arg) {
  if (!(arg->vt & VT_BYREF)) return nullptr;  // passed by value: nothing to write back
  if ((arg->vt & VT_TYPEMASK) == VT_VARIANT) return arg->pvarVal;
  return arg;
}

bool IsMissing(const VARIANT* arg) {
  const VARIANT* v = arg;
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  return v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND;
}

}  // namespace bmc::dispatch
