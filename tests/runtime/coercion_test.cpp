// Argument coercion, one table for both platforms: natively it runs against
// our own VariantChangeType, under Wine against the real one, with the same
// expected results. Every source type a host passes, values at each edge.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "runtime/com.h"

namespace bmc::test {
namespace {

// Sets the type and leaves the value to the caller; for VT_EMPTY and VT_NULL there is none to set.
VARIANT Of(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}
// The parameter is signed char so that -1 can be passed even where plain char is unsigned.
VARIANT I1(signed char x) {
  VARIANT v = Of(VT_I1);
  v.cVal = static_cast<CHAR>(x);
  return v;
}
VARIANT I2(SHORT x) {
  VARIANT v = Of(VT_I2);
  v.iVal = x;
  return v;
}
VARIANT I4(LONG x) {
  VARIANT v = Of(VT_I4);
  v.lVal = x;
  return v;
}
VARIANT I8(LONGLONG x) {
  VARIANT v = Of(VT_I8);
  v.llVal = x;
  return v;
}
VARIANT UI1(BYTE x) {
  VARIANT v = Of(VT_UI1);
  v.bVal = x;
  return v;
}
VARIANT UI2(USHORT x) {
  VARIANT v = Of(VT_UI2);
  v.uiVal = x;
  return v;
}
VARIANT UI4(ULONG x) {
  VARIANT v = Of(VT_UI4);
  v.ulVal = x;
  return v;
}
VARIANT R4(FLOAT x) {
  VARIANT v = Of(VT_R4);
  v.fltVal = x;
  return v;
}
VARIANT R8(DOUBLE x) {
  VARIANT v = Of(VT_R8);
  v.dblVal = x;
  return v;
}
// VARIANT_TRUE is -1, all bits set, not 1. That is why the table expects 65535 for True as VT_UI2
// and -1 as VT_R4.
VARIANT Bool(bool x) {
  VARIANT v = Of(VT_BOOL);
  v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
// Currency is an integer count of ten-thousandths, so 1.5 is passed as 15000.
VARIANT Cy(LONGLONG tenThousandths) {
  VARIANT v = Of(VT_CY);
  v.cyVal.int64 = tenThousandths;
  return v;
}
// The variant owns the allocated string, so whoever takes it must call VariantClear.
// ExpectTheTable does so for its rows.
VARIANT Str(const char* s) {
  VARIANT v = Of(VT_BSTR);
  v.bstrVal = AllocBstr(s);
  return v;
}

// One conversion and its outcome. Rows that expect a failure leave number and text at their
// defaults, which are then not read. For VT_CY number is the raw count of ten-thousandths, and for
// VT_BOOL it is -1 or 0.
struct Case {
  const char* what;
  VARIANT from;
  VARTYPE to;
  HRESULT hr;
  double number = 0;           // the result, for numeric targets
  const char* text = nullptr;  // the result, for VT_BSTR
};

// Reads the member that the type selects, without scaling. A 64-bit value may round on its way to
// double: the largest VT_UI8 becomes 2^64, but the expected literal rounds the same way, so they
// still compare equal. An unlisted type yields NaN, which equals nothing and so fails the
// comparison.
double NumberOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_I2: return v.iVal;
    case VT_I4: return v.lVal;
    case VT_I8: return static_cast<double>(v.llVal);
    case VT_UI1: return v.bVal;
    case VT_UI2: return v.uiVal;
    case VT_UI4: return v.ulVal;
    case VT_UI8: return static_cast<double>(v.ullVal);
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    case VT_BOOL: return v.boolVal;
    case VT_CY: return static_cast<double>(v.cyVal.int64);
    default: return std::nan("");
  }
}

// The rows are built anew on each call because the loop clears their sources, strings included.
// Integers of equal size keep their bits, so I4 -1 becomes UI4 4294967295, while other sizes are
// checked by value, so I2 -1 to UI4 overflows. Booleans stand apart: True fills the unsigned
// target with ones at any of the three widths listed.
void ExpectTheTable() {
  const HRESULT kOverflow = DISP_E_OVERFLOW, kMismatch = DISP_E_TYPEMISMATCH;
  std::vector<Case> cases = {
      // The unsigned flags and words of the members.
      {"True to UI4", Bool(true), VT_UI4, S_OK, 4294967295.0},
      {"False to UI4", Bool(false), VT_UI4, S_OK, 0},
      {"True to UI2", Bool(true), VT_UI2, S_OK, 65535},
      {"True to UI1", Bool(true), VT_UI1, S_OK, 255},
      {"True to I4", Bool(true), VT_I4, S_OK, -1},
      {"True to R4", Bool(true), VT_R4, S_OK, -1},
      {"I4 -1 to UI4", I4(-1), VT_UI4, S_OK, 4294967295.0},
      {"I4 min to UI4", I4(-2147483647 - 1), VT_UI4, S_OK, 2147483648.0},
      {"I4 -1 to UI2", I4(-1), VT_UI2, kOverflow},
      {"I4 65535 to UI2", I4(65535), VT_UI2, S_OK, 65535},
      {"I4 65536 to UI2", I4(65536), VT_UI2, kOverflow},
      {"I4 -1 to UI1", I4(-1), VT_UI1, kOverflow},
      {"I4 300 to UI1", I4(300), VT_UI1, kOverflow},
      {"I4 max to R4", I4(2147483647), VT_R4, S_OK, 2147483648.0},
      {"I4 5 to CY", I4(5), VT_CY, S_OK, 50000},
      {"I2 -1 to UI4", I2(-1), VT_UI4, kOverflow},
      {"I2 -1 to I4", I2(-1), VT_I4, S_OK, -1},
      {"I1 -1 to UI4", I1(-1), VT_UI4, kOverflow},
      {"I8 -1 to UI4", I8(-1), VT_UI4, kOverflow},
      {"I8 2^32 to UI4", I8(4294967296LL), VT_UI4, kOverflow},
      {"UI1 255 to I4", UI1(255), VT_I4, S_OK, 255},
      {"UI2 65535 to I2", UI2(65535), VT_I2, S_OK, -1},
      {"UI4 max to I4", UI4(4294967295u), VT_I4, S_OK, -1},
      {"I2 -1 to UI2", I2(-1), VT_UI2, S_OK, 65535},
      {"I1 -1 to UI1", I1(-1), VT_UI1, S_OK, 255},
      {"UI1 255 to I1", UI1(255), VT_I1, S_OK, -1},
      {"I8 -1 to UI8", I8(-1), VT_UI8, S_OK, 18446744073709551615.0},
      {"UI4 max to I2", UI4(4294967295u), VT_I2, kOverflow},
      {"I2 -1 to UI1", I2(-1), VT_UI1, kOverflow},
      {"UI2 65535 to I1", UI2(65535), VT_I1, kOverflow},
      {"UI4 max to R8", UI4(4294967295u), VT_R8, S_OK, 4294967295.0},
      // Reals round half to even.
      {"2.5 to I4", R8(2.5), VT_I4, S_OK, 2},
      {"3.5 to I4", R8(3.5), VT_I4, S_OK, 4},
      {"-2.5 to I4", R8(-2.5), VT_I4, S_OK, -2},
      {"-0.4 to UI4", R8(-0.4), VT_UI4, S_OK, 0},
      {"-0.6 to UI4", R8(-0.6), VT_UI4, kOverflow},
      {"2^32-1 to UI4", R8(4294967295.0), VT_UI4, S_OK, 4294967295.0},
      {"2^32 to UI4", R8(4294967296.0), VT_UI4, kOverflow},
      {"65535.5 to UI2", R8(65535.5), VT_UI2, kOverflow},
      {"2^31 to I4", R8(2147483648.0), VT_I4, kOverflow},
      {"1e300 to R4", R8(1e300), VT_R4, kOverflow},
      {"-15 to R4", R8(-15.0), VT_R4, S_OK, -15},
      {"R4 2.5 to UI2", R4(2.5f), VT_UI2, S_OK, 2},
      {"CY 1.5 to I4", Cy(15000), VT_I4, S_OK, 2},
      {"CY 2.5 to I4", Cy(25000), VT_I4, S_OK, 2},
      {"CY -1 to UI4", Cy(-10000), VT_UI4, kOverflow},
      {"2.25 to CY", R8(2.25), VT_CY, S_OK, 22500},
      // Text.
      {"\"12\" to I4", Str("12"), VT_I4, S_OK, 12},
      {"\" 12 \" to I4", Str(" 12 "), VT_I4, S_OK, 12},
      {"\"-3\" to I4", Str("-3"), VT_I4, S_OK, -3},
      {"\"+4\" to I4", Str("+4"), VT_I4, S_OK, 4},
      {"\"2.5\" to I4", Str("2.5"), VT_I4, S_OK, 2},
      {"\"1e3\" to I4", Str("1e3"), VT_I4, S_OK, 1000},
      {"\"1,000\" to I4", Str("1,000"), VT_I4, S_OK, 1000},
      {"\"&H10\" to I4", Str("&H10"), VT_I4, S_OK, 16},
      {"\"0x10\" to I4", Str("0x10"), VT_I4, kMismatch},
      {"\"\" to I4", Str(""), VT_I4, kMismatch},
      {"\"abc\" to I4", Str("abc"), VT_I4, kMismatch},
      {"\"12abc\" to I4", Str("12abc"), VT_I4, kMismatch},
      {"\"True\" to I4", Str("True"), VT_I4, kMismatch},
      {"\"-1\" to UI4", Str("-1"), VT_UI4, kOverflow},
      {"\"4294967295\" to UI4", Str("4294967295"), VT_UI4, S_OK, 4294967295.0},
      {"\"4294967296\" to UI4", Str("4294967296"), VT_UI4, kOverflow},
      {"\"65536\" to UI2", Str("65536"), VT_UI2, kOverflow},
      {"\"True\" to BOOL", Str("True"), VT_BOOL, S_OK, -1},
      {"\"0\" to BOOL", Str("0"), VT_BOOL, S_OK, 0},
      {"\"2.5\" to R4", Str("2.5"), VT_R4, S_OK, 2.5},
      {"\"1.5\" to R8", Str("1.5"), VT_R8, S_OK, 1.5},
      {"\"-0.25e1\" to R8", Str("-0.25e1"), VT_R8, S_OK, -2.5},
      {"\"1.5\" to UI4", Str("1.5"), VT_UI4, S_OK, 2},
      {"\"1e400\" to R8", Str("1e400"), VT_R8, kOverflow},
      {"\"inf\" to R8", Str("inf"), VT_R8, kMismatch},
      {"\"0x1p3\" to R8", Str("0x1p3"), VT_R8, kMismatch},
      // To text.
      {"I4 to BSTR", I4(-5), VT_BSTR, S_OK, 0, "-5"},
      {"UI4 to BSTR", UI4(4294967295u), VT_BSTR, S_OK, 0, "4294967295"},
      {"R8 to BSTR", R8(2.5), VT_BSTR, S_OK, 0, "2.5"},
      {"R8 1.5 to BSTR", R8(-1.5), VT_BSTR, S_OK, 0, "-1.5"},
      {"R8 1/3 to BSTR", R8(1.0 / 3), VT_BSTR, S_OK, 0, "0.333333333333333"},
      {"R8 1234567.25 to BSTR", R8(1234567.25), VT_BSTR, S_OK, 0, "1234567.25"},
      {"R8 big to BSTR", R8(1e20), VT_BSTR, S_OK, 0, "1E+20"},
      {"R4 to BSTR", R4(0.1f), VT_BSTR, S_OK, 0, "0.1"},
      {"True to BSTR", Bool(true), VT_BSTR, S_OK, 0, "-1"},
      {"False to BSTR", Bool(false), VT_BSTR, S_OK, 0, "0"},
      // Nothing and null.
      {"EMPTY to I4", Of(VT_EMPTY), VT_I4, S_OK, 0},
      {"EMPTY to BSTR", Of(VT_EMPTY), VT_BSTR, S_OK, 0, ""},
      {"NULL to I4", Of(VT_NULL), VT_I4, kMismatch},
  };
  // Reals are rounded before the range check. -0.4 becomes 0 and fits VT_UI4, whereas -0.6 becomes
  // -1 and overflows; 65535.5 is a tie that goes to the even 65536, one too many for VT_UI2. Text
  // with a fraction follows the same rounding, so "2.5" gives 2 and "1.5" gives 2.
  for (Case& c : cases) {
    VARIANT out;
    VariantInit(&out);
    const HRESULT hr = VariantChangeType(&out, &c.from, 0, c.to);
    EXPECT_EQ(c.hr, hr) << c.what;
    // The value is compared only if success was both expected and returned. Otherwise the check
    // above has already reported any disagreement, and out holds no result to compare.
    if (SUCCEEDED(hr) && SUCCEEDED(c.hr)) {
      EXPECT_EQ(c.to, out.vt) << c.what;
      if (c.to == VT_BSTR) {
        // The substitute text keeps a null string apart from an empty one, which matters for the
        // row that turns VT_EMPTY into "".
        EXPECT_EQ(c.text, NarrowFromBstr(out.bstrVal).value_or("<null>")) << c.what;
      } else {
        // The comparison is exact, so each expected number must be the value after rounding to the
        // target: the largest I4 as VT_R4 is 2147483648, not 2147483647.
        EXPECT_EQ(c.number, NumberOf(out)) << c.what;
      }
    }
    // Either side may own a string, the result in rows to VT_BSTR and the source in rows from
    // text, so both are cleared whatever the outcome.
    VariantClear(&out);
    VariantClear(&c.from);
  }
}

TEST(Coercion, OneTableForBothPlatforms) { ExpectTheTable(); }

#ifndef _WIN32
// A host that adopts its user's locale (most GUI and many command-line
// programs do) must see the same values: under a locale with a decimal
// comma, "1.5" stays 1.5 and 1.5 still reads "1.5". The suite's build
// generates de_DE.UTF-8 into the build tree.
TEST(Coercion, TheHostsLocaleChangesNothing) {
  // Sets an environment variable for a scope and puts the earlier state back at its end, also when
  // a failed assertion leaves the test. The optional tells a variable that was unset from one that
  // was set to an empty text.
  struct Env {
    const char* name;
    std::optional<std::string> before;
    Env(const char* n, const char* value) : name(n) {
      // The value is copied before setenv, which may invalidate the pointer that getenv returned.
      if (const char* v = std::getenv(n)) before = v;
      setenv(n, value, 1);
    }
    ~Env() {
      if (before)
        setenv(name, before->c_str(), 1);
      else
        unsetenv(name);
    }
  };
  // A null locale only queries. The name is copied because a later setlocale call may overwrite
  // the returned buffer.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  {
    // The variables are needed only while setlocale with an empty name reads them. The locale it
    // selects stays in force after the block has restored both.
    Env all("LC_ALL", "de_DE.UTF-8"), path("LOCPATH", BMC_TEST_LOCALES);
    ASSERT_NE(nullptr, std::setlocale(LC_ALL, "")) << "de_DE.UTF-8 missing from " BMC_TEST_LOCALES;
  }
  // Proves that the decimal comma is active; without it the table would pass and show nothing
  // about locales.
  ASSERT_STREQ(",", std::localeconv()->decimal_point);
  ExpectTheTable();
  // The locale belongs to the whole process, so later tests would inherit the comma if it were not
  // put back.
  std::setlocale(LC_ALL, saved.c_str());
}
#endif

// Clearing or copying a variant of a type that cannot be is refused, and the
// variant is left as it is.
TEST(Variants, InvalidTypesAreRefusedAsTheAutomationLibraryDoes) {
  struct Case {
    VARTYPE vt;
    HRESULT hr;
  };
  const Case cases[] = {
      {VT_I4, S_OK},
      {VT_BYREF | VT_I4, S_OK},
      {VT_BYREF | VT_VARIANT, S_OK},
      {VT_UINT, S_OK},
      {15, DISP_E_BADVARTYPE},                   // the gap between VT_DECIMAL and VT_I1
      {VT_VOID, DISP_E_BADVARTYPE},              // no value type
      {0x7F, DISP_E_BADVARTYPE},                 // beyond every type
      {VT_BYREF | VT_EMPTY, DISP_E_BADVARTYPE},  // a reference to nothing
      {VT_BYREF | VT_NULL, DISP_E_BADVARTYPE},
      {0x1000 | VT_I4, DISP_E_BADVARTYPE},  // a vector flag
      {0x8000 | VT_I4, DISP_E_BADVARTYPE},  // the reserved flag
  };
  LONG target = 0;
  for (const Case& c : cases) {
    VARIANT v = Of(c.vt);
    v.plVal = &target;  // a harmless value for every by-reference row; ignored by the rest
    // The value members share storage, so this replaces the pointer with 5 in rows that hold a
    // value directly.
    if (!(c.vt & VT_BYREF)) v.llVal = 5;
    // A target with a known type and value shows whether a refused copy has altered it.
    VARIANT copy = I4(9);
    // By-reference rows copy the pointer and not what it points to. That is why the VT_VARIANT row
    // can do with the address of a LONG.
    EXPECT_EQ(c.hr, VariantCopy(&copy, &v)) << "copy of " << c.vt;
    if (FAILED(c.hr)) {
      EXPECT_EQ(VT_I4, copy.vt) << "the copy's target untouched, " << c.vt;
    }
    VariantClear(&copy);
    EXPECT_EQ(c.hr, VariantClear(&v)) << "clear of " << c.vt;
    // A successful clear leaves VT_EMPTY; a refused one leaves the type as it was.
    EXPECT_EQ(SUCCEEDED(c.hr) ? VARTYPE{VT_EMPTY} : c.vt, v.vt) << c.vt;
  }
  // Copying into a variant of an invalid type fails at clearing it.
  VARIANT invalid = Of(15);
  // The source is valid here, so the error can come only from the target.
  VARIANT source = I4(3);
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantCopy(&invalid, &source));
}

// By reference: the value read is the referenced one.
TEST(Coercion, ByReferenceSourcesReadTheVariable) {
  LONG minusOne = -1;
  VARIANT ref = Of(VT_BYREF | VT_I4);
  ref.plVal = &minusOne;
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(S_OK, VariantChangeType(&out, &ref, 0, VT_UI4));
  EXPECT_EQ(4294967295u, out.ulVal);
  // Two steps are followed here: the reference leads to a variant, and the text "7" in that
  // variant is then converted to the number 7.
  VARIANT inner = Str("7");
  VARIANT outer = Of(VT_BYREF | VT_VARIANT);
  outer.pvarVal = &inner;
  EXPECT_EQ(S_OK, VariantChangeType(&out, &outer, 0, VT_I4));
  EXPECT_EQ(7, out.lVal);
  // The string belongs to inner. The outer variant only points to it and out holds an integer, so
  // this one clear frees all that was allocated.
  VariantClear(&inner);
}

}  // namespace
}  // namespace bmc::test
