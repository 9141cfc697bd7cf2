// VARIANT handling and the coercion script hosts rely on, equal to what
// Windows' VariantChangeType gives for the same source and type.
#include "runtime/posix/com.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "runtime/com.h"

void VariantInit(VARIANT* v) {
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

namespace {

// The types a VARIANT may hold, as the automation library checks them before
// it touches one: no gap (15) and nothing from VT_VOID on, a reference to
// something other than Empty or Null, and none of the flags we never make
// (arrays, vectors).
bool ValidType(VARTYPE vt) {
  if (vt & ~(VT_BYREF | VT_TYPEMASK)) return false;
  const VARTYPE base = vt & VT_TYPEMASK;
  if (base >= VT_VOID || base == 15) return false;
  return !((vt & VT_BYREF) && base <= VT_NULL);
}

}  // namespace

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!ValidType(v->vt)) return DISP_E_BADVARTYPE;  // left as it is: nothing known to release
  if (!(v->vt & VT_BYREF)) {
    switch (v->vt) {
      case VT_BSTR: SysFreeString(v->bstrVal); break;
      case VT_UNKNOWN:
        if (v->punkVal) v->punkVal->Release();
        break;
      case VT_DISPATCH:
        if (v->pdispVal) v->pdispVal->Release();
        break;
      default: break;
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (!ValidType(src->vt)) return DISP_E_BADVARTYPE;
  if (dst == src) return S_OK;
  if (HRESULT hr = VariantClear(dst); FAILED(hr)) return hr;
  *dst = *src;
  if (!(src->vt & VT_BYREF)) {
    switch (src->vt) {
      case VT_BSTR:
        if (src->bstrVal) {
          dst->bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
          if (!dst->bstrVal) {
            VariantInit(dst);
            return E_OUTOFMEMORY;
          }
        }
        break;
      case VT_UNKNOWN:
        if (src->punkVal) src->punkVal->AddRef();
        break;
      case VT_DISPATCH:
        if (src->pdispVal) src->pdispVal->AddRef();
        break;
      default: break;
    }
  }
  return S_OK;
}

namespace {

// A value read out of a variant, before it is narrowed to the target type.
struct Scalar {
  enum Kind { kSigned, kUnsigned, kReal, kText, kObject, kEmpty } kind = kEmpty;
  VARTYPE from = VT_EMPTY;  // the source's own type, by-reference bit cleared
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string text;
  IUnknown* object = nullptr;  // not counted
};

HRESULT ReadScalar(const VARIANT& v, Scalar* out) {
  const VARTYPE base = v.vt & VT_TYPEMASK;
  const bool ref = (v.vt & VT_BYREF) != 0;
  // One level only: a referenced variant that refers to a variant again is
  // malformed, as on Windows (and would otherwise recurse without end).
  if (ref && base == VT_VARIANT) {
    if (!v.pvarVal || v.pvarVal->vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;
    return ReadScalar(*v.pvarVal, out);
  }
  if (ref && !v.byref) return E_INVALIDARG;
  out->from = base;
  auto s = [&](int64_t x) {
    out->kind = Scalar::kSigned;
    out->i = x;
    return S_OK;
  };
  auto u = [&](uint64_t x) {
    out->kind = Scalar::kUnsigned;
    out->u = x;
    return S_OK;
  };
  switch (base) {
    case VT_EMPTY: out->kind = Scalar::kEmpty; return S_OK;
    case VT_NULL: return DISP_E_TYPEMISMATCH;
    case VT_I1: return s(ref ? *v.pcVal : v.cVal);
    case VT_I2: return s(ref ? *v.piVal : v.iVal);
    case VT_I4:
    case VT_INT: return s(ref ? *v.plVal : v.lVal);
    case VT_I8: return s(ref ? *v.pllVal : v.llVal);
    case VT_UI1: return u(ref ? *v.pbVal : v.bVal);
    case VT_UI2: return u(ref ? *v.puiVal : v.uiVal);
    case VT_UI4:
    case VT_UINT: return u(ref ? *v.pulVal : v.ulVal);
    case VT_UI8: return u(ref ? *v.pullVal : v.ullVal);
    case VT_BOOL: return s((ref ? *v.pboolVal : v.boolVal) ? -1 : 0);
    case VT_ERROR: return s(ref ? *v.pscode : v.scode);
    case VT_R4:
      out->kind = Scalar::kReal;
      out->d = ref ? *v.pfltVal : v.fltVal;
      return S_OK;
    case VT_R8:
    case VT_DATE:
      out->kind = Scalar::kReal;
      out->d = ref ? *v.pdblVal : v.dblVal;
      return S_OK;
    case VT_CY:
      out->kind = Scalar::kReal;
      out->d = static_cast<double>(ref ? v.pcyVal->int64 : v.cyVal.int64) / 10000.0;
      return S_OK;
    case VT_BSTR: {
      out->kind = Scalar::kText;
      auto t = bmc::NarrowFromBstr(ref ? *v.pbstrVal : v.bstrVal);
      out->text = t.value_or("");
      return S_OK;
    }
    case VT_UNKNOWN:
      out->kind = Scalar::kObject;
      out->object = ref ? *v.ppunkVal : v.punkVal;
      return S_OK;
    case VT_DISPATCH:
      out->kind = Scalar::kObject;
      out->object = ref ? *v.ppdispVal : v.pdispVal;
      return S_OK;
    default: return DISP_E_BADVARTYPE;
  }
}

// Whether digits[.digits][e[+-]digits] that a double cannot hold stand for a
// value above 1 (too large) rather than below it (too small).
bool MagnitudeAboveOne(const std::string& number) {
  const size_t e = number.find('e');
  const std::string mantissa = number.substr(0, e);
  long long exponent = 0;
  if (e != std::string::npos) {
    const char* p = number.data() + e + 1;
    if (*p == '+') ++p;
    const auto [end, ec] = std::from_chars(p, number.data() + number.size(), exponent);
    if (ec == std::errc::result_out_of_range) return *p != '-';
  }
  // The decimal exponent of the leading significant digit.
  const size_t point = mantissa.find('.');
  const size_t whole = point == std::string::npos ? mantissa.size() : point;
  const size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string::npos) return false;
  const long long lead =
      first < whole ? static_cast<long long>(whole - first - 1) : -static_cast<long long>(first - whole);
  return lead + exponent > 0;
}

// Text to a number the way automation does: surrounding blanks, a leading
// sign, decimal digits with thousands separators, a fraction and an exponent,
// or &H / &O for hexadecimal and octal. A C prefix such as 0x is not a number.
HRESULT TextToReal(const std::string& text, double* out) {
  size_t i = 0;
  const size_t n = text.size();
  auto blank = [&](size_t k) { return k < n && (text[k] == ' ' || text[k] == '\t'); };
  auto digit = [&](size_t k) { return k < n && text[k] >= '0' && text[k] <= '9'; };
  while (blank(i)) ++i;
  if (i + 1 < n && text[i] == '&') {
    const char kind = static_cast<char>(text[i + 1] | 0x20);
    if (kind != 'h' && kind != 'o') return DISP_E_TYPEMISMATCH;
    const unsigned base = kind == 'h' ? 16 : 8;
    i += 2;
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < n; ++i, ++digits) {
      const char c = static_cast<char>(text[i] | 0x20);
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (base == 16 && c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else
        break;
      if (d >= base) return DISP_E_TYPEMISMATCH;
      if (value > (UINT64_MAX >> 4)) return DISP_E_OVERFLOW;
      value = value * base + d;
    }
    while (blank(i)) ++i;
    if (!digits || i != n) return DISP_E_TYPEMISMATCH;
    *out = static_cast<double>(value);
    return S_OK;
  }
  std::string clean;
  if (i < n && (text[i] == '+' || text[i] == '-')) clean.push_back(text[i++]);
  size_t mantissa = 0;
  while (digit(i) || (mantissa > 0 && i < n && text[i] == ',')) {
    if (text[i] != ',') {
      clean.push_back(text[i]);
      ++mantissa;
    }
    ++i;
  }
  if (i < n && text[i] == '.') {
    clean.push_back(text[i++]);
    while (digit(i)) {
      clean.push_back(text[i++]);
      ++mantissa;
    }
  }
  if (!mantissa) return DISP_E_TYPEMISMATCH;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    size_t k = i + 1;
    std::string exponent = "e";
    if (k < n && (text[k] == '+' || text[k] == '-')) exponent.push_back(text[k++]);
    if (!digit(k)) return DISP_E_TYPEMISMATCH;
    while (digit(k)) exponent.push_back(text[k++]);
    clean += exponent;
    i = k;
  }
  while (blank(i)) ++i;
  if (i != n) return DISP_E_TYPEMISMATCH;
  // from_chars reads the same text in every locale (a host's setlocale must
  // never change a value); it takes no '+' of its own.
  const bool negative = clean[0] == '-';
  const size_t start = clean[0] == '+' || negative ? 1 : 0;
  double d = 0;
  const auto [end, ec] = std::from_chars(clean.data() + start, clean.data() + clean.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: only the first is an overflow.
    if (MagnitudeAboveOne(clean.substr(start))) return DISP_E_OVERFLOW;
    d = 0;
  } else if (ec != std::errc() || end != clean.data() + clean.size()) {
    return DISP_E_TYPEMISMATCH;
  }
  if (!std::isfinite(d)) return DISP_E_OVERFLOW;
  *out = negative ? -d : d;
  return S_OK;
}

// Numbers as automation writes them: up to 15 significant digits for a
// double, 7 for a single, an upper-case exponent without leading zeros.
std::string FormatReal(double d, bool single) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, single ? 7 : 15);
  if (ec != std::errc()) return {};
  std::string text(buf, end);
  const size_t e = text.find('e');
  if (e != std::string::npos) {
    text[e] = 'E';
    size_t digits = e + 2;
    while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  }
  return text;
}

template <class N>
std::string FormatInteger(N x) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

// Real to integer with round-half-to-even, as automation coercion does.
double RoundEven(double d) { return std::nearbyint(d); }

HRESULT ToInteger(const Scalar& s, double lo, double hi, int64_t* si, uint64_t* ui, bool wantUnsigned) {
  switch (s.kind) {
    case Scalar::kEmpty:
      *si = 0;
      *ui = 0;
      return S_OK;
    case Scalar::kSigned:
      if (static_cast<double>(s.i) < lo || static_cast<double>(s.i) > hi) return DISP_E_OVERFLOW;
      *si = s.i;
      *ui = static_cast<uint64_t>(s.i);
      return S_OK;
    case Scalar::kUnsigned:
      if (static_cast<double>(s.u) > hi) return DISP_E_OVERFLOW;
      *si = static_cast<int64_t>(s.u);
      *ui = s.u;
      return S_OK;
    case Scalar::kReal:
    case Scalar::kText: {
      double d = s.d;
      if (s.kind == Scalar::kText) {
        HRESULT hr = TextToReal(s.text, &d);
        if (FAILED(hr)) return hr;
      }
      if (!std::isfinite(d)) return DISP_E_OVERFLOW;
      d = RoundEven(d);
      // 2^64 and 2^63 are not representable in the targets whose bound rounds to them.
      if (d < lo || d > hi || d >= (wantUnsigned ? 18446744073709551616.0 : 9223372036854775808.0))
        return DISP_E_OVERFLOW;
      if (wantUnsigned) {
        *ui = static_cast<uint64_t>(d);
        *si = static_cast<int64_t>(*ui);
      } else {
        *si = static_cast<int64_t>(d);
        *ui = static_cast<uint64_t>(*si);
      }
      return S_OK;
    }
    case Scalar::kObject: return DISP_E_TYPEMISMATCH;
  }
  return DISP_E_TYPEMISMATCH;
}

// The automation library converts between the signed and unsigned integer
// types of one width by reinterpreting the bits rather than by range check,
// and a boolean to any unsigned type likewise: True and -1 become all ones.
int Width(VARTYPE t) {
  switch (t) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT: return 4;
    case VT_I8:
    case VT_UI8: return 8;
    default: return 0;
  }
}
bool IsUnsignedType(VARTYPE t) { return t == VT_UI1 || t == VT_UI2 || t == VT_UI4 || t == VT_UINT || t == VT_UI8; }

bool Reinterprets(const Scalar& s, VARTYPE target) {
  if (s.kind != Scalar::kSigned && s.kind != Scalar::kUnsigned) return false;
  if (s.from == VT_BOOL) return IsUnsignedType(target);
  return Width(s.from) != 0 && Width(s.from) == Width(target) && IsUnsignedType(s.from) != IsUnsignedType(target);
}

HRESULT ToReal(const Scalar& s, double* d) {
  switch (s.kind) {
    case Scalar::kEmpty: *d = 0; return S_OK;
    case Scalar::kSigned: *d = static_cast<double>(s.i); return S_OK;
    case Scalar::kUnsigned: *d = static_cast<double>(s.u); return S_OK;
    case Scalar::kReal: *d = s.d; return S_OK;
    case Scalar::kText: return TextToReal(s.text, d);
    case Scalar::kObject: return DISP_E_TYPEMISMATCH;
  }
  return DISP_E_TYPEMISMATCH;
}

}  // namespace

HRESULT VariantChangeType(VARIANT* dst, VARIANT* src, USHORT /*flags*/, VARTYPE vt) {
  if (!dst || !src) return E_INVALIDARG;
  Scalar s;
  HRESULT hr = ReadScalar(*src, &s);
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  result.vt = vt;
  int64_t si = 0;
  uint64_t ui = 0;
  double d = 0;
  constexpr double kI64Lo = -9223372036854775808.0;
  constexpr double kI64Hi = 9223372036854775807.0;
  if (Reinterprets(s, vt)) {
    const uint64_t bits = s.kind == Scalar::kSigned ? static_cast<uint64_t>(s.i) : s.u;
    const int width = Width(vt);
    result.ullVal = width == 8 ? bits : bits & ((uint64_t{1} << (8 * width)) - 1);
    VariantClear(dst);
    *dst = result;
    return S_OK;
  }
  switch (vt) {
    case VT_I1:
      hr = ToInteger(s, -128, 127, &si, &ui, false);
      result.cVal = static_cast<CHAR>(si);
      break;
    case VT_I2:
      hr = ToInteger(s, -32768, 32767, &si, &ui, false);
      result.iVal = static_cast<SHORT>(si);
      break;
    case VT_I4:
    case VT_INT:
      hr = ToInteger(s, -2147483648.0, 2147483647.0, &si, &ui, false);
      result.lVal = static_cast<LONG>(si);
      break;
    case VT_I8:
      hr = ToInteger(s, kI64Lo, kI64Hi, &si, &ui, false);
      result.llVal = si;
      break;
    case VT_UI1:
      hr = ToInteger(s, 0, 255, &si, &ui, true);
      result.bVal = static_cast<BYTE>(ui);
      break;
    case VT_UI2:
      hr = ToInteger(s, 0, 65535, &si, &ui, true);
      result.uiVal = static_cast<USHORT>(ui);
      break;
    case VT_UI4:
    case VT_UINT:
      hr = ToInteger(s, 0, 4294967295.0, &si, &ui, true);
      result.ulVal = static_cast<ULONG>(ui);
      break;
    case VT_CY:
      if (s.kind == Scalar::kSigned || s.kind == Scalar::kUnsigned) {
        const double whole = s.kind == Scalar::kSigned ? static_cast<double>(s.i) : static_cast<double>(s.u);
        if (std::fabs(whole) > 922337203685477.0) {
          hr = DISP_E_OVERFLOW;
          break;
        }
        result.cyVal.int64 = (s.kind == Scalar::kSigned ? s.i : static_cast<int64_t>(s.u)) * 10000;
        break;
      }
      hr = ToReal(s, &d);
      if (SUCCEEDED(hr)) {
        const double scaled = RoundEven(d * 10000.0);
        if (!std::isfinite(scaled) || scaled >= 9223372036854775808.0 || scaled < -9223372036854775808.0)
          hr = DISP_E_OVERFLOW;
        else
          result.cyVal.int64 = static_cast<int64_t>(scaled);
      }
      break;
    case VT_DATE:
      // Numbers only: a text would be read as a calendar date.
      if (s.kind == Scalar::kText || s.kind == Scalar::kObject) {
        hr = DISP_E_TYPEMISMATCH;
        break;
      }
      hr = ToReal(s, &d);
      result.date = d;
      break;
    case VT_UI8:
      hr = ToInteger(s, 0, 18446744073709551615.0, &si, &ui, true);
      result.ullVal = ui;
      break;
    case VT_R4:
      hr = ToReal(s, &d);
      if (SUCCEEDED(hr) && std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) hr = DISP_E_OVERFLOW;
      result.fltVal = static_cast<FLOAT>(d);
      break;
    case VT_R8:
      hr = ToReal(s, &d);
      result.dblVal = d;
      break;
    case VT_BOOL:
      if (s.kind == Scalar::kText) {
        if (s.text == "True" || s.text == "true" || s.text == "#TRUE#")
          result.boolVal = VARIANT_TRUE;
        else if (s.text == "False" || s.text == "false" || s.text == "#FALSE#")
          result.boolVal = VARIANT_FALSE;
        else {
          hr = ToReal(s, &d);
          result.boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        }
      } else {
        hr = ToReal(s, &d);
        result.boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      }
      break;
    case VT_BSTR: {
      std::string text;
      switch (s.kind) {
        case Scalar::kEmpty: break;
        case Scalar::kSigned: text = FormatInteger(s.i); break;
        case Scalar::kUnsigned: text = FormatInteger(s.u); break;
        case Scalar::kReal: text = FormatReal(s.d, s.from == VT_R4); break;
        case Scalar::kText: text = s.text; break;
        case Scalar::kObject: hr = DISP_E_TYPEMISMATCH; break;
      }
      if (SUCCEEDED(hr)) {
        result.bstrVal = bmc::AllocBstr(text);
        if (!result.bstrVal) hr = E_OUTOFMEMORY;
      }
      break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (s.kind == Scalar::kEmpty) {
        result.punkVal = nullptr;
      } else if (s.kind != Scalar::kObject) {
        hr = DISP_E_TYPEMISMATCH;
      } else if (!s.object) {
        result.punkVal = nullptr;
      } else if (vt == VT_DISPATCH) {
        void* p = nullptr;
        hr = s.object->QueryInterface(IID_IDispatch, &p);
        if (FAILED(hr)) hr = DISP_E_TYPEMISMATCH;
        result.pdispVal = static_cast<IDispatch*>(p);
      } else {
        s.object->AddRef();
        result.punkVal = s.object;
      }
      break;
    default: return DISP_E_BADVARTYPE;
  }
  if (FAILED(hr)) return hr;
  VariantClear(dst);
  *dst = result;
  return S_OK;
}
