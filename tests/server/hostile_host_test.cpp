// What a script host that passes anything gets back: malformed argument
// arrays, out-variables that cannot take the value, and failures without a
// text of their own, which never show an earlier failure's text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/com_helpers.h"
#include "support/sim_line.h"

namespace bmc::test {
namespace {

// Feeds the library's objects bad calls in two ways, through Invoke with hand-built argument
// arrays and by direct calls with null out-pointers, and checks the error text as well as the
// result code. The first two tests plant a stale description before a call, then expect to find
// none after it, so a failure that forgets to clear the thread's text is caught. OutVariables goes
// further and needs a simulator line, because whether a value fits a variable shows only once a
// reply has arrived. Its tests are skipped when the line cannot start.
Ref<TolNetInterface> NewNet() { return Create<TolNetInterface>("BrenikMotionCtrl.TolNetInterface.1"); }

// Leaves a description on the thread, as an earlier failing call would.
void LeaveStaleDescription() { ReportError("CTolvaControlSystem: Internal Error(00000009)"); }

// One row describes one DISPPARAMS. The counts are kept apart from the arrays so that a row can
// claim more than it supplies.
struct Malformed {
  const char* what;
  DISPID id;
  WORD flags;
  bool nullArgs;  // rgvarg null
  UINT cArgs;
  std::vector<DISPID> named;  // empty with cNamedArgs > 0 means a null array
  UINT cNamedArgs;
  HRESULT expected;
};

// Member 4 is Timeout and member 5 is SendCommand. The expected codes also fix the order of the
// checks: arrays against counts first, then names, then the number of arguments. The put naming a
// second argument has one argument too many as well, yet it must answer DISP_E_PARAMNOTFOUND.
TEST(HostileHost, MalformedArgumentArraysAreRefusedWithoutReadingPastThem) {
  auto net = NewNet();
  const std::vector<Malformed> cases = {
      {"put naming a value that is not there",
       4,
       DISPATCH_PROPERTYPUT,
       false,
       0,
       {DISPID_PROPERTYPUT},
       1,
       E_INVALIDARG},
      {"arguments without their array", 5, DISPATCH_METHOD, true, 4, {}, 0, E_INVALIDARG},
      {"named arguments without their array", 4, DISPATCH_PROPERTYPUT, false, 1, {}, 1, E_INVALIDARG},
      {"more names than arguments", 5, DISPATCH_METHOD, false, 1, {0, 1}, 2, E_INVALIDARG},
      {"put whose value is named otherwise", 4, DISPATCH_PROPERTYPUT, false, 1, {0}, 1, DISP_E_PARAMNOTFOUND},
      {"put with its value unnamed", 4, DISPATCH_PROPERTYPUT, false, 1, {}, 0, DISP_E_PARAMNOTFOUND},
      {"put naming a second argument",
       4,
       DISPATCH_PROPERTYPUT,
       false,
       2,
       {DISPID_PROPERTYPUT, 0},
       2,
       DISP_E_PARAMNOTFOUND},
      {"method with a named argument", 5, DISPATCH_METHOD, false, 4, {0}, 1, DISP_E_PARAMNOTFOUND},
      {"too many arguments", 4, DISPATCH_PROPERTYPUT, false, 2, {DISPID_PROPERTYPUT}, 1, DISP_E_BADPARAMCOUNT},
      {"too few arguments", 5, DISPATCH_METHOD, false, 2, {}, 0, DISP_E_BADPARAMCOUNT},
      {"getter given an argument", 4, DISPATCH_PROPERTYGET, false, 1, {}, 0, DISP_E_BADPARAMCOUNT},
  };
  for (const Malformed& c : cases) {
    // Exactly cArgs variants, so that any read past them is a sanitizer report.
    std::vector<VARIANT> args(c.cArgs);
    // Every argument is a valid number, so a refusal can only come from the shape of the call.
    for (VARIANT& v : args) v = Long(1);
    std::vector<DISPID> named = c.named;
    // An empty vector may still return a non-null data(), so null is passed explicitly.
    DISPPARAMS dp{c.nullArgs || args.empty() ? nullptr : args.data(), named.empty() ? nullptr : named.data(), c.cArgs,
                  c.cNamedArgs};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    UINT argErr = 0;
    LeaveStaleDescription();
    EXPECT_EQ(c.expected, net->Invoke(c.id, GUID_NULL, 0x409, c.flags, &dp, &result, &excep, &argErr)) << c.what;
    EXPECT_EQ(std::nullopt, TakeErrorDescription()) << c.what;
    VariantClear(&result);
  }
}

TEST(HostileHost, FailuresWithoutATextClearTheEarlierOne) {
  auto net = NewNet();
  auto sys = Create<TolvaControlSystem>("BrenikMotionCtrl.TolvaControlSystem.1");
  auto axis = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
  Bstr rs232("RS232");
  auto configured = NewNet();
  // BaudRate and Timeout fail with a text of their own while there is no transport, so their
  // null-pointer check is tried on an object that has one.
  ASSERT_EQ(S_OK, configured->put_NetworkType(rs232.get()));
  const std::vector<std::pair<const char*, std::function<HRESULT()>>> calls = {
      {"NetworkType get", [&] { return net->get_NetworkType(nullptr); }},
      {"PortName get", [&] { return net->get_PortName(nullptr); }},
      {"System get", [&] { return net->get_System(nullptr); }},
      {"BaudRate get", [&] { return configured->get_BaudRate(nullptr); }},
      {"Timeout get", [&] { return configured->get_Timeout(nullptr); }},
      {"NetInterface get", [&] { return sys->get_NetInterface(nullptr); }},
      {"MotionController get", [&] { return sys->get_MotionController(1, nullptr); }},
      {"CreateXYTable", [&] { return sys->CreateXYTable(nullptr, nullptr, nullptr); }},
      {"axis Address get", [&] { return axis->get_Address(nullptr); }},
      {"axis Enable get", [&] { return axis->get_Enable(nullptr); }},
      {"axis MaxVelocity get", [&] { return axis->get_MaxVelocity(nullptr); }},
      {"axis Done get", [&] { return axis->get_Done(nullptr); }},
  };
  for (const auto& [what, call] : calls) {
    LeaveStaleDescription();
    EXPECT_EQ(E_POINTER, call()) << what;
    EXPECT_EQ(std::nullopt, TakeErrorDescription()) << what;
  }
}

class OutVariables : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sim_ = SimLine::Start(&why);
    if (!sim_) GTEST_SKIP() << why;
    net_ = NewNet();
    OpenNetInterface(net_.get(), sim_->PortName(), 500);
    ASSERT_TRUE(sim_->Ok("reply 48 0x1234 2 3"));
  }
  // Copying the variant copies only its pointer, so the reply word still lands in the caller's
  // variable. The two later reply places are left out.
  HRESULT SendInto(VARIANT* msgTarget) {
    return Call(net_.get(), "SendCommand", DISPATCH_METHOD, {Long(1), Long(48), Long(0), Long(0), *msgTarget}, nullptr);
  }
  std::unique_ptr<SimLine> sim_;
  Ref<TolNetInterface> net_;
};

TEST_F(OutVariables, TypedVariablesTakeTheValueOrFailTheCall) {
  BYTE small = 7;
  VARIANT byteRef;
  VariantInit(&byteRef);
  byteRef.vt = VT_BYREF | VT_UI1;
  byteRef.pbVal = &small;
  // The reply word is 4660 and a byte ends at 255. This shows only after the exchange, and the
  // variable must keep its 7.
  EXPECT_EQ(DISP_E_OVERFLOW, SendInto(&byteRef)) << "0x1234 does not fit a byte";
  EXPECT_EQ(7, small);

  CY money{};
  VARIANT cyRef;
  VariantInit(&cyRef);
  cyRef.vt = VT_BYREF | VT_CY;
  cyRef.pcyVal = &money;
  EXPECT_EQ(S_OK, SendInto(&cyRef));
  // A currency holds ten-thousandths, so 4660 is stored as 46600000.
  EXPECT_EQ(0x1234 * 10000LL, money.int64);

  double real = 0;
  VARIANT realRef;
  VariantInit(&realRef);
  realRef.vt = VT_BYREF | VT_R8;
  realRef.pdblVal = &real;
  EXPECT_EQ(S_OK, SendInto(&realRef));
  EXPECT_EQ(4660.0, real);

  IUnknown* object = nullptr;
  VARIANT objectRef;
  VariantInit(&objectRef);
  objectRef.vt = VT_BYREF | VT_UNKNOWN;
  objectRef.ppunkVal = &object;
  // The sends above were recorded too, so the log must be emptied before it can prove that nothing
  // went out.
  ASSERT_TRUE(sim_->Ok("clear"));
  EXPECT_EQ(DISP_E_TYPEMISMATCH, SendInto(&objectRef)) << "refused before anything is sent";
  EXPECT_TRUE(sim_->Requests().empty());

  VARIANT nullRef;
  VariantInit(&nullRef);
  nullRef.vt = VT_BYREF | VT_I4;
  // The type is acceptable here and only the address is missing, hence a different code from the
  // object case.
  nullRef.plVal = nullptr;
  EXPECT_EQ(E_INVALIDARG, SendInto(&nullRef));
}

// One step from a reference to a plain variant is allowed, but not a second. Code that kept
// following references would never leave this loop.
TEST_F(OutVariables, AVariantReferringToAReferenceIsRefused) {
  VARIANT inner;
  VariantInit(&inner);
  VARIANT outer;
  VariantInit(&outer);
  inner.vt = VT_BYREF | VT_VARIANT;
  inner.pvarVal = &inner;  // refers to itself
  outer.vt = VT_BYREF | VT_VARIANT;
  outer.pvarVal = &inner;
  EXPECT_EQ(E_INVALIDARG, SendInto(&outer));
}

}  // namespace
}  // namespace bmc::test
