#include "server/dispatch.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace bmc::dispatch {
namespace {

bool SameIgnoringCase(const OLECHAR* wide, const std::string& ascii) {
  size_t i = 0;
  for (; wide[i] && i < ascii.size(); ++i) {
    const OLECHAR c = wide[i];
    if (c > 0x7F) return false;
    if (std::tolower(static_cast<unsigned char>(c)) != std::tolower(static_cast<unsigned char>(ascii[i])))
      return false;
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

HRESULT Invoke(const MemberTable& table, IDispatch* self, DISPID id, WORD flags, DISPPARAMS* params,
               VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
  const Member* m = Choose(table, id, flags);
  if (!m || !m->invoke) return DISP_E_MEMBERNOTFOUND;
  if (result) VariantInit(result);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  HRESULT hr;
  try {
    hr = m->invoke(self, params ? params : &none, result, argErr);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  if (SUCCEEDED(hr) || hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_TYPEMISMATCH ||
      hr == DISP_E_PARAMNOTFOUND || hr == DISP_E_NONAMEDARGS || !excep) {
    return hr;
  }
  // The member failed: hand its description to the host as the exception,
  // which is how script hosts learn the text.
  std::memset(excep, 0, sizeof *excep);
  excep->scode = hr;
  if (auto text = TakeErrorDescription()) excep->bstrDescription = AllocBstr(*text);
  return DISP_E_EXCEPTION;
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
