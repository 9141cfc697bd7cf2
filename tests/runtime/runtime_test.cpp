// The platform layer as hosts and classes rely on it: automation strings,
// text conversion, the per-thread error object and creation by ProgID. The
// string and error cases run on both platforms, against the real oleaut32
// under Wine, with the same expectations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "runtime/com.h"
#include "runtime/portmap.h"
#include "runtime/ref.h"
#include "server/interfaces.h"
#include "support/com_helpers.h"

namespace bmc {
namespace {

// The length sits in the four bytes just before the first character, so s must not be null. It
// counts bytes: three 16-bit characters give 6. Copying with memcpy avoids reading through a
// pointer of another type.
uint32_t BytePrefix(BSTR s) {
  uint32_t n;
  std::memcpy(&n, reinterpret_cast<const char*>(s) - sizeof n, sizeof n);
  return n;
}

TEST(Bstr, LengthPrefixCountsBytesAndEmbeddedZerosStay) {
  const OLECHAR text[] = {u'a', 0, u'b'};
  BSTR s = SysAllocStringLen(text, 3);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(3u, SysStringLen(s));
  EXPECT_EQ(6u, BytePrefix(s));
  EXPECT_EQ(u'b', s[2]);
  EXPECT_EQ(0, s[3]) << "terminated after its length";
  SysFreeString(s);

  BSTR blank = SysAllocStringLen(nullptr, 4);  // room for the caller to fill
  ASSERT_NE(nullptr, blank);
  // The length is set although no text was given. The characters are not checked, since their
  // content is for the caller to supply.
  EXPECT_EQ(4u, SysStringLen(blank));
  SysFreeString(blank);

  EXPECT_EQ(0u, SysStringLen(nullptr));
  EXPECT_EQ(nullptr, SysAllocString(nullptr));
  SysFreeString(nullptr);  // allowed, does nothing
}

TEST(ErrorObject, OnePerThreadTheLatestWinsAndTakingItClearsIt) {
  // Builds an error object and makes it the calling thread's current one. Both local references
  // are released at the end, so the object lives on through the reference that SetErrorInfo took.
  // A failed assertion leaves only this lambda, not the test.
  auto report = [](const char16_t* text) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(S_OK, CreateErrorInfo(&create));
    create->SetDescription(const_cast<LPOLESTR>(reinterpret_cast<const OLECHAR*>(text)));
    IErrorInfo* info = nullptr;
    ASSERT_EQ(S_OK, create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)));
    create->Release();
    ASSERT_EQ(S_OK, SetErrorInfo(0, info));
    info->Release();
  };
  report(u"first");
  report(u"second");
  // Starting with a value proves that the other thread really assigned an empty result. The join
  // makes reading it here well defined and comes before this thread takes its own error.
  std::optional<std::string> elsewhere = std::string("untouched");
  std::thread([&] { elsewhere = TakeErrorDescription(); }).join();
  EXPECT_EQ(std::nullopt, elsewhere) << "another thread sees no error object";
  EXPECT_EQ("second", TakeErrorDescription().value_or("<none>"));
  EXPECT_EQ(std::nullopt, TakeErrorDescription()) << "taken once";

  // The description must be gone through SetErrorInfo alone, so it is not taken before the null
  // object is set.
  report(u"stale");
  ASSERT_EQ(S_OK, SetErrorInfo(0, nullptr));
  EXPECT_EQ(std::nullopt, TakeErrorDescription()) << "a null error object clears the thread's";
}

TEST(CreationByProgId, BothFormsNameTheClassAndUnknownNamesFail) {
  CLSID a{}, b{};
  ASSERT_EQ(S_OK, ResolveProgID("BrenikMotionCtrl.TolAxis.1", &a));
  ASSERT_EQ(S_OK, ResolveProgID("BrenikMotionCtrl.TolAxis", &b));
  EXPECT_TRUE(a == guids::CLSID_CTolAxis);
  EXPECT_TRUE(b == guids::CLSID_CTolAxis);
  CLSID none{};
  EXPECT_EQ(CO_E_CLASSSTRING, ResolveProgID("BrenikMotionCtrl.NoSuchClass.1", &none));

  Ref<TolAxis> axis;
  EXPECT_EQ(S_OK,
            CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolAxis::Iid(), reinterpret_cast<void**>(axis.put())));
  EXPECT_TRUE(axis);
  // A class that exists but lacks the interface must still overwrite the output with null, which
  // the non-null start value makes visible.
  void* wrong = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolNetInterface::Iid(), &wrong));
  EXPECT_EQ(nullptr, wrong) << "no object on failure";
  EXPECT_EQ(E_POINTER, CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolAxis::Iid(), nullptr));
}

// A listing of an object's members, as a command-line host prints it, from
// the type information: the type library on Windows, the tables elsewhere.
TEST(MemberListing, SignaturesReadAsCxxDeclaresThem) {
  // The kind is part of the search because a property can appear under one name as both get and
  // put. A missing member gives an empty signature, so the comparison fails with a readable
  // message. The result is a copy, as some callers pass a temporary list that is gone after the
  // expression.
  auto find = [](const std::vector<MemberSignature>& all, const std::string& kind, const std::string& name) {
    for (const MemberSignature& m : all)
      if (m.kind == kind && m.name == name) return m;
    return MemberSignature{};
  };
  // The references release themselves at the end of the test, also when one of the assertions
  // below ends it early.
  Ref<IDispatch> axis, net, controller;
  ASSERT_EQ(S_OK,
            CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", IID_IDispatch, reinterpret_cast<void**>(axis.put())));
  ASSERT_EQ(S_OK, CreateInstanceByProgID("BrenikMotionCtrl.TolNetInterface.1", IID_IDispatch,
                                         reinterpret_cast<void**>(net.put())));
  ASSERT_EQ(S_OK, CreateInstanceByProgID("BrenikMotionCtrl.TolvaController.1", IID_IDispatch,
                                         reinterpret_cast<void**>(controller.put())));
  const auto axisMembers = DescribeMembers(axis.get());
  EXPECT_EQ("void MoveAbsolute(long Destination, long MoveMode)",
            find(axisMembers, "method", "MoveAbsolute").signature);
  EXPECT_EQ("method MoveAbsolute", find(axisMembers, "method", "MoveAbsolute").help);
  EXPECT_EQ("long EncoderPosition()", find(axisMembers, "get", "EncoderPosition").signature);
  // The last parameter of a property put is the new value. It has no name, so only its type is
  // printed after the index ParamNum.
  EXPECT_EQ("void Parameter(long ParamNum, long)", find(axisMembers, "put", "Parameter").signature);
  EXPECT_EQ(
      "void SendCommand(unsigned short Address, unsigned short Cmd, unsigned short CmdParameter1, "
      "unsigned short CmdParameter2, [in, out] unsigned short* Msg, [in, out] unsigned short* MsgParameter1, "
      "[in, out] unsigned short* MsgParameter2)",
      find(DescribeMembers(net.get()), "method", "SendCommand").signature);
  EXPECT_EQ("TolAxis* Axis(long AxisNumber)", find(DescribeMembers(controller.get()), "get", "Axis").signature);
  EXPECT_TRUE(DescribeMembers(nullptr).empty());
}

#ifndef _WIN32
// UTF-8 is ours on POSIX; Windows converts through the ANSI code page.
TEST(Utf8, RoundTripsAndMalformedInputBecomesReplacementCharacters) {
  // The bytes given, the UTF-16 text they must become, and the bytes that text turns back into.
  // For malformed input the last differs from the first, because U+FFFD is written as EF BF BD.
  struct Case {
    const char* in;
    std::u16string wide;
    const char* back;
  };
  // A character beyond U+FFFF takes two UTF-16 units, so F0 9F 98 80 becomes D83D DE00. The
  // malformed sequences C0 AF, ED A0 80 and E2 82 each yield one replacement character, not one
  // for each byte.
  const Case cases[] = {
      {"COM1", u"COM1", "COM1"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC",
       u"Gr\u00FC\u00DFe \u20AC",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {"\xC3(", u"\uFFFD(", "\xEF\xBF\xBD("},                   // missing continuation: '(' survives
      {"a\x80"
       "b",
       u"a\uFFFDb",
       "a\xEF\xBF\xBD"
       "b"},                                        // stray continuation
      {"\xC0\xAF", u"\uFFFD", "\xEF\xBF\xBD"},      // overlong '/'
      {"\xED\xA0\x80", u"\uFFFD", "\xEF\xBF\xBD"},  // an encoded surrogate
      {"\xE2\x82", u"\uFFFD", "\xEF\xBF\xBD"},      // cut short at the end
  };
  for (const Case& c : cases) {
    BSTR s = AllocBstr(c.in);
    ASSERT_NE(nullptr, s);
    // The wide string is built from the stored length and not up to a terminator, so surplus
    // characters would show as a difference.
    EXPECT_EQ(c.wide, std::u16string(s, SysStringLen(s))) << c.in;
    EXPECT_EQ(c.back, NarrowFromBstr(s).value_or("<none>")) << c.in;
    SysFreeString(s);
  }
  // A high surrogate needs a low one after it; 'y' is none, so D800 alone is replaced and 'y' is
  // kept.
  const OLECHAR lone[] = {u'x', 0xD800, u'y'};
  BSTR s = SysAllocStringLen(lone, 3);
  EXPECT_EQ("x\xEF\xBF\xBDy", NarrowFromBstr(s).value_or("<none>")) << "a lone surrogate";
  SysFreeString(s);
  // A null string gives no value, while the empty string below gives an empty text; callers can
  // tell the two apart.
  EXPECT_EQ(std::nullopt, NarrowFromBstr(nullptr));
  BSTR empty = AllocBstr("");
  EXPECT_EQ("", NarrowFromBstr(empty).value_or("<none>"));
  SysFreeString(empty);
}

// open() stops at a NUL: a path holding one would open another device.
TEST(PortMap, APathWithANulIsRefusedAndTheMappingKept) {
  ASSERT_TRUE(SetComPortPath(7, "/dev/pts/5"));
  // The explicit length carries the text past the first NUL into the string. A plain literal would
  // end after "/dev/pts/5" and be accepted.
  EXPECT_FALSE(SetComPortPath(7, std::string("/dev/pts/5\0/../0", 17)));
  EXPECT_EQ("/dev/pts/5", ComPortPath("COM7"));
  // Port numbers 0 and 10 are both refused, however valid the path.
  EXPECT_FALSE(SetComPortPath(0, "/dev/ttyUSB0"));
  EXPECT_FALSE(SetComPortPath(10, "/dev/ttyUSB0"));
  // An empty path drops the mapping, and the port falls back to its default device, numbered one
  // lower: COM7 is /dev/ttyS6. It also leaves no mapping behind for other tests.
  ASSERT_TRUE(SetComPortPath(7, ""));
  EXPECT_EQ("/dev/ttyS6", ComPortPath("COM7"));
}
#endif

}  // namespace
}  // namespace bmc
