// Out-values of a member that fails, as a script host sees them through
// Invoke: what the member wrote before failing reaches the host's variable,
// and a variable the member left alone keeps its value and its type.
#include <gtest/gtest.h>

#include <string>

#include "support/com_helpers.h"

namespace bmc::test {
namespace {

// A controller made directly: no system, so every member that needs the
// line fails; GetDataLogInfo needs none.
Ref<TolvaController> LoneController() { return Create<TolvaController>("BrenikMotionCtrl.TolvaController.1"); }

struct Vars {
  VARIANT axis, pointer, mask;
  Vars() {
    axis = Long(7);
    pointer = Text("untouched");
    VariantInit(&mask);  // a script's Dim'd, never assigned variable
  }
  ~Vars() {
    VariantClear(&axis);
    VariantClear(&pointer);
    VariantClear(&mask);
  }
};

TEST(OutValuesOnFailure, GetDataLogInfoHandsBackTheAxisNumberItWroteAndNothingElse) {
  Ref<TolvaController> c = LoneController();
  struct Case {
    LONG signal, axisNumber;
    HRESULT hr;
    LONG axisBack;
  };
  const Case cases[] = {
      {43, 5, DISP_E_EXCEPTION, 5},
      {-1, -3, DISP_E_EXCEPTION, -3},
  };
  for (const Case& k : cases) {
    Vars v;
    std::string description;
    EXPECT_EQ(k.hr, Call(c.get(), "GetDataLogInfo", DISPATCH_METHOD,
                         {Long(k.signal), Long(k.axisNumber), RefTo(&v.axis), RefTo(&v.pointer), RefTo(&v.mask)},
                         nullptr, &description))
        << k.signal;
    EXPECT_EQ(Internal(0x1C), description);
    EXPECT_EQ(VT_I4, v.axis.vt) << k.signal;
    EXPECT_EQ(k.axisBack, v.axis.lVal) << k.signal;
    ASSERT_EQ(VT_BSTR, v.pointer.vt) << "not written: left as it was";
    EXPECT_EQ("untouched", NarrowFromBstr(v.pointer.bstrVal).value_or(""));
    EXPECT_EQ(VT_EMPTY, v.mask.vt) << "not written: still empty";
  }

  // Written is written, even where it equals what the variable held: an
  // empty variable takes 0, and "5" becomes the number 5.
  struct Held {
    const char* what;
    VARIANT before;
    LONG axisNumber;
  };
  Held held[] = {{"empty", VARIANT{}, 0}, {"the text 5", Text("5"), 5}, {"the number 0", Long(0), 0}};
  for (Held& h : held) {
    Vars v;
    VariantClear(&v.axis);
    v.axis = h.before;
    EXPECT_EQ(DISP_E_EXCEPTION, Call(c.get(), "GetDataLogInfo", DISPATCH_METHOD,
                                     {Long(43), Long(h.axisNumber), RefTo(&v.axis), RefTo(&v.pointer), RefTo(&v.mask)},
                                     nullptr))
        << h.what;
    EXPECT_EQ(VT_I4, v.axis.vt) << h.what;
    EXPECT_EQ(h.axisNumber, v.axis.lVal) << h.what;
    EXPECT_EQ(VT_EMPTY, v.mask.vt) << h.what << ": the mask is not written";
  }

  // A typed variable takes the value the same way.
  LONG typed = 99;
  VARIANT typedRef;
  VariantInit(&typedRef);
  typedRef.vt = VT_BYREF | VT_I4;
  typedRef.plVal = &typed;
  Vars v;
  EXPECT_EQ(DISP_E_EXCEPTION, Call(c.get(), "GetDataLogInfo", DISPATCH_METHOD,
                                   {Long(50), Long(4), typedRef, RefTo(&v.pointer), RefTo(&v.mask)}, nullptr));
  EXPECT_EQ(4, typed);

  // Success writes all three, as before.
  EXPECT_EQ(S_OK, Call(c.get(), "GetDataLogInfo", DISPATCH_METHOD,
                       {Long(3), Long(3), RefTo(&v.axis), RefTo(&v.pointer), RefTo(&v.mask)}, nullptr));
  EXPECT_EQ(3, v.axis.lVal);
  EXPECT_EQ(VT_I4, v.pointer.vt);
  EXPECT_EQ(15953, v.pointer.lVal);
  EXPECT_EQ(VT_I4, v.mask.vt);
  EXPECT_EQ(0, v.mask.lVal);
}

TEST(OutValuesOnFailure, AFailedDataLogChannelGetAnswersMinusOne) {
  Ref<TolvaController> c = LoneController();
  for (LONG channel : {0, 1, 5}) {
    VARIANT result;
    VariantInit(&result);
    std::string description;
    EXPECT_EQ(DISP_E_EXCEPTION, Call(c.get(), "DataLogChannel", DISPATCH_PROPERTYGET | DISPATCH_METHOD,
                                     {Long(channel), Long(0)}, &result, &description));
    EXPECT_FALSE(description.empty());
    EXPECT_EQ(VT_I4, result.vt) << channel;
    EXPECT_EQ(-1, result.lVal) << channel;
  }
}

// Members that write nothing when they fail leave the variables alone, and
// results that are strings or objects are never handed out on failure.
TEST(OutValuesOnFailure, MembersThatWriteNothingLeaveTheVariablesAsTheyWere) {
  Ref<TolNetInterface> net = Create<TolNetInterface>("BrenikMotionCtrl.TolNetInterface.1");  // no transport
  Vars v;
  EXPECT_EQ(DISP_E_EXCEPTION,
            Call(net.get(), "SendCommand", DISPATCH_METHOD,
                 {Long(1), Long(14), Long(0), Long(0), RefTo(&v.axis), RefTo(&v.pointer), RefTo(&v.mask)}, nullptr));
  EXPECT_EQ(VT_I4, v.axis.vt);
  EXPECT_EQ(7, v.axis.lVal);
  EXPECT_EQ(VT_BSTR, v.pointer.vt);
  EXPECT_EQ(VT_EMPTY, v.mask.vt);

  Ref<TolAxis> axis = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");  // no system
  Vars w;
  EXPECT_EQ(DISP_E_EXCEPTION, Call(axis.get(), "VelocityData", DISPATCH_PROPERTYGET | DISPATCH_METHOD,
                                   {RefTo(&w.axis), RefTo(&w.mask)}, nullptr));
  EXPECT_EQ(7, w.axis.lVal);
  EXPECT_EQ(VT_EMPTY, w.mask.vt);

  Ref<TolvaController> c = LoneController();
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(DISP_E_EXCEPTION, Call(c.get(), "Axis", DISPATCH_PROPERTYGET | DISPATCH_METHOD, {Long(300)}, &result));
  EXPECT_EQ(VT_EMPTY, result.vt);
  EXPECT_EQ(DISP_E_EXCEPTION, Call(c.get(), "SerialNumber", DISPATCH_PROPERTYGET, {}, &result));
  EXPECT_EQ(VT_EMPTY, result.vt);
}

}  // namespace
}  // namespace bmc::test
