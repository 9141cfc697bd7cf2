// The network interface object as a host drives it, with the frames checked
// on a real line to the simulator.
#include <gtest/gtest.h>

#include <functional>

#include "support/com_helpers.h"
#include "support/sim_line.h"

namespace bmc::test {
namespace {

// Drives the network interface object by direct calls and through IDispatch, checking result
// codes, error texts and the exact bytes sent. The order of calls matters: put_NetworkType creates
// the transport, put_PortName opens the device on it, and only then can a frame go out. Tests that
// need no line use a bare object. Those on NetInterfaceOnLine start with an open port and an
// emptied request log, script the simulator's replies or faults, and compare what it recorded.
// They are skipped when the simulator cannot start.
constexpr char kNotCreated[] = "CTolvaControlSystem: Network interface not created(00000004)";
constexpr char kSendFailed[] = "CTolvaControlSystem: Network interface SendCommand error(00000005)";
constexpr char kCommunication[] = "CTolvaControlSystem: Network communatin error(00000006)";
constexpr char kNetworkName[] = "CTolvaControlSystem: Error network name(00000002)";

// Each value is cut to one byte without warning, so keep them within 0 to 255.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

Ref<TolNetInterface> NewNet() { return Create<TolNetInterface>("BrenikMotionCtrl.TolNetInterface.1"); }

// Reading the type, port name or system of a fresh object succeeds and hands back null; only
// members that need the transport fail.
TEST(NetInterfaceObject, NewObjectHasNoTransport) {
  auto net = NewNet();
  Bstr type, port;
  EXPECT_EQ(S_OK, net->get_NetworkType(type.put()));
  EXPECT_EQ(nullptr, type.get());
  EXPECT_EQ(S_OK, net->get_PortName(port.put()));
  EXPECT_EQ(nullptr, port.get());
  Ref<IUnknown> system;
  EXPECT_EQ(S_OK, net->get_System(system.put()));
  EXPECT_FALSE(system);

  // Every port member needs the transport, and says so.
  LONG value = 7;
  USHORT msg = 3;
  Bstr com3("COM3");
  const std::vector<std::pair<const char*, std::function<HRESULT()>>> calls = {
      {"BaudRate get", [&] { return net->get_BaudRate(&value); }},
      {"BaudRate put", [&] { return net->put_BaudRate(9600); }},
      {"Timeout get", [&] { return net->get_Timeout(&value); }},
      {"Timeout put", [&] { return net->put_Timeout(100); }},
      {"SendCommand", [&] { return net->SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr); }},
      {"Echo", [&] { return net->put_Echo(1); }},
      {"PexaBaudrate", [&] { return net->put_PexaBaudrate(1, 5); }},
      {"PortName put", [&] { return net->put_PortName(com3.get()); }},
  };
  for (const auto& [what, call] : calls) {
    EXPECT_EQ(E_FAIL, call()) << what;
    EXPECT_EQ(kNotCreated, LastError()) << what;
  }
  // The values set before the calls survive, so a failing getter or SendCommand leaves the
  // caller's variables alone.
  EXPECT_EQ(7, value);
  EXPECT_EQ(3, msg);
}

// The transport brings its own defaults, 9600 baud and a timeout of 5000, readable before a port
// is opened.
TEST(NetInterfaceObject, NetworkTypeIsExactAndCaseSensitive) {
  auto net = NewNet();
  Bstr rs232("RS232"), lower("rs232"), got;
  ASSERT_EQ(S_OK, net->put_NetworkType(rs232.get()));
  EXPECT_EQ(S_OK, net->get_NetworkType(got.put()));
  EXPECT_EQ("RS232", got.text());
  LONG rate = 0, timeout = 0;
  EXPECT_EQ(S_OK, net->get_BaudRate(&rate));
  EXPECT_EQ(9600, rate);
  EXPECT_EQ(S_OK, net->get_Timeout(&timeout));
  EXPECT_EQ(5000, timeout);

  // A refused name also throws away the transport that existed.
  EXPECT_EQ(E_FAIL, net->put_NetworkType(lower.get()));
  EXPECT_EQ(kNetworkName, LastError());
  EXPECT_EQ(E_FAIL, net->get_BaudRate(&rate));
  EXPECT_EQ(kNotCreated, LastError());
  EXPECT_EQ(S_OK, net->get_NetworkType(got.put()));
  EXPECT_EQ(nullptr, got.get());
}

TEST(NetInterfaceObject, TimeoutStoresAnyValue) {
  auto net = NewNet();
  Bstr rs232("RS232");
  ASSERT_EQ(S_OK, net->put_NetworkType(rs232.get()));
  for (LONG t : {0, -1, 250}) {
    // A start value that is none of the tested ones exposes a getter that succeeds without
    // writing.
    LONG back = 12345;
    EXPECT_EQ(S_OK, net->put_Timeout(t));
    EXPECT_EQ(S_OK, net->get_Timeout(&back));
    EXPECT_EQ(t, back);
  }
}

class NetInterfaceOnLine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sim_ = SimLine::Start(&why);
    if (!sim_) GTEST_SKIP() << why;
    net_ = NewNet();
    OpenNetInterface(net_.get(), sim_->PortName(), 150);
    ASSERT_TRUE(sim_->Ok("clear"));
  }

  // Returns an empty frame when nothing was sent, so a comparison fails cleanly instead of calling
  // back() on an empty list.
  std::vector<uint8_t> LastRequest() {
    auto requests = sim_->Requests();
    return requests.empty() ? std::vector<uint8_t>{} : requests.back();
  }

  std::unique_ptr<SimLine> sim_;
  Ref<TolNetInterface> net_;
};

TEST_F(NetInterfaceOnLine, EchoProbesOneAddress) {
  EXPECT_EQ(S_OK, net_->put_Echo(1));
  // A frame is address, command, two 16-bit words with the high byte first, and a check word that
  // is the XOR of the three 16-bit pairs before it. With both words zero the check equals the
  // first pair, 0x010E.
  EXPECT_EQ(Bytes({0x01, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0E}), LastRequest());
  // Only the low byte reaches the line; the echo expected is that of address 1.
  EXPECT_EQ(S_OK, net_->put_Echo(257));
  EXPECT_EQ(Bytes({0x01, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0E}), LastRequest());
}

// The reply to address 1 arrives intact but is not the exact echo, so this is no send failure and
// carries no text. The fault must be cleared before the second call, or it would fail for want of
// an answer instead.
TEST_F(NetInterfaceOnLine, InexactEchoFailsWithoutDescription) {
  ASSERT_TRUE(sim_->Ok("reply 14 0x010E 1 0 1"));
  ASSERT_TRUE(sim_->Ok("fault always noreply"));
  EXPECT_EQ(E_FAIL, net_->put_Echo(3));  // leaves a 00000005 behind on purpose
  ASSERT_TRUE(sim_->Ok("fault clear"));
  EXPECT_EQ(E_FAIL, net_->put_Echo(1));
  EXPECT_EQ(std::nullopt, TakeErrorDescription()) << "an earlier failure's text must not show";
}

TEST_F(NetInterfaceOnLine, SendCommandHandsBackTheReplyWords) {
  ASSERT_TRUE(sim_->Ok("reply 48 0x1234 0xABCD 0x0042"));
  USHORT msg = 0, p1 = 0, p2 = 0;
  ASSERT_EQ(S_OK, net_->SendCommand(5, 48, 1000, 65535, &msg, &p1, &p2)) << LastError();
  // 1000 is 0x03E8 and 65535 is 0xFFFF. The check word is 0x0530 XOR 0x03E8 = 0x06D8, then XOR
  // 0xFFFF = 0xF927.
  EXPECT_EQ(Bytes({0x05, 0x30, 0x03, 0xE8, 0xFF, 0xFF, 0xF9, 0x27}), LastRequest());
  EXPECT_EQ(0x1234, msg);
  EXPECT_EQ(0xABCD, p1);
  EXPECT_EQ(0x0042, p2);
  // Null places drop their words; the exchange still happens.
  EXPECT_EQ(S_OK, net_->SendCommand(5, 48, 0, 0, nullptr, &p1, nullptr));

  ASSERT_TRUE(sim_->Ok("fault once badcheck"));
  // A reply with a bad check word must not reach the caller, so all three variables have to keep
  // their 7.
  msg = p1 = p2 = 7;
  EXPECT_EQ(E_FAIL, net_->SendCommand(5, 48, 0, 0, &msg, &p1, &p2));
  EXPECT_EQ(kSendFailed, LastError());
  EXPECT_EQ(7, msg);
  EXPECT_EQ(7, p1);
  EXPECT_EQ(7, p2);
}

TEST_F(NetInterfaceOnLine, PexaBaudrateReportsAMissingAnswer) {
  EXPECT_EQ(S_OK, net_->put_PexaBaudrate(1, 5));
  // The second argument travels in the first word: 0x0108 XOR 0x0005 gives the check 0x010D.
  EXPECT_EQ(Bytes({0x01, 0x08, 0x00, 0x05, 0x00, 0x00, 0x01, 0x0D}), LastRequest());
  ASSERT_TRUE(sim_->Ok("fault always noreply"));
  EXPECT_EQ(E_FAIL, net_->put_PexaBaudrate(1, 5));
  EXPECT_EQ(kSendFailed, LastError());
}

TEST_F(NetInterfaceOnLine, RefusedPortNameKeepsTheOpenPort) {
  Bstr com10("COM10"), got;
  EXPECT_EQ(E_FAIL, net_->put_PortName(com10.get()));
  EXPECT_EQ(kCommunication, LastError());
  EXPECT_EQ(S_OK, net_->get_PortName(got.put()));
  // After a refused name the property reads back empty although the earlier device is still open,
  // so the name does not tell whether a port is open.
  EXPECT_EQ("", got.text());
  EXPECT_EQ(S_OK, net_->put_Echo(1)) << "the earlier port must still be open";
}

// Naming the current type again must not rebuild the transport, since a new one would have no
// port. A refused name, by contrast, discards it.
TEST_F(NetInterfaceOnLine, SameNetworkTypeAgainKeepsThePortOpen) {
  Bstr rs232("RS232"), got;
  EXPECT_EQ(S_OK, net_->put_NetworkType(rs232.get()));
  EXPECT_EQ(S_OK, net_->get_PortName(got.put()));
  EXPECT_EQ(sim_->PortName(), got.text());
  EXPECT_EQ(S_OK, net_->put_Echo(1));
}

TEST_F(NetInterfaceOnLine, PortClosesWithItsTransport) {
  // The port is opened exclusively: another interface can open it only once
  // the first has closed it.
  auto reopen = [&] {
    // The second interface is local to the lambda, so its release closes the device again and
    // leaves it free for the next attempt.
    auto other = NewNet();
    Bstr rs232("RS232"), name(sim_->PortName());
    EXPECT_EQ(S_OK, other->put_NetworkType(rs232.get()));
    return other->put_PortName(name.get());
  };
#ifndef _WIN32
  EXPECT_EQ(E_FAIL, reopen()) << "the port is held while it is open";
  LastError();
#endif
  const std::vector<std::pair<const char*, std::function<void()>>> closers = {
      {"a change of NetworkType",
       [&] {
         Bstr none("none");
         EXPECT_EQ(E_FAIL, net_->put_NetworkType(none.get()));
         EXPECT_EQ(kNetworkName, LastError());
       }},
      {"the final release", [&] { net_ = Ref<TolNetInterface>(); }},
  };
  for (const auto& [what, close] : closers) {
    // Assigning the new object releases the old one first, which frees the device that the next
    // line opens. On the first pass that is the fixture's own interface.
    net_ = NewNet();
    OpenNetInterface(net_.get(), sim_->PortName(), 150);
    close();
    EXPECT_EQ(S_OK, reopen()) << what << ": " << LastError();
  }
}

// A rate of 0 asks for a search instead of setting a speed. The controller is put at 19200 while
// the host starts at 9600, so the two disagree until the search has run.
TEST_F(NetInterfaceOnLine, RateSearchFindsTheControllerAndMovesItTo115200) {
  ASSERT_TRUE(sim_->Ok("rate 19200"));
  ASSERT_TRUE(sim_->Ok("clear"));
  ASSERT_EQ(S_OK, net_->put_BaudRate(0)) << LastError();
  LONG rate = 0;
  EXPECT_EQ(S_OK, net_->get_BaudRate(&rate));
  EXPECT_EQ(115200, rate);
  const auto requests = sim_->Requests();
  const auto probe = Bytes({0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E});
  const auto sw = Bytes({0x00, 0x08, 0x04, 0x08, 0x08, 0x00, 0x0C, 0x00});
  // Two echo probes to address 0 come before the command 8 frame that changes the rate, and one
  // follows it to confirm that the controller still answers. The check word of the change is
  // 0x0008 XOR 0x0408 XOR 0x0800 = 0x0C00.
  EXPECT_EQ((std::vector<std::vector<uint8_t>>{probe, probe, sw, probe}), requests);
  EXPECT_EQ(S_OK, net_->put_Echo(1)) << "host and controller now agree at 115200";
}

TEST_F(NetInterfaceOnLine, RateSearchWithoutControllerFails) {
  ASSERT_TRUE(sim_->Ok("fault always noreply"));
  EXPECT_EQ(E_FAIL, net_->put_BaudRate(0));
  // A failed search gives the same text as a missing transport, so the text alone cannot tell them
  // apart. The transport is still there: the rate can be read, and it is back at 9600.
  EXPECT_EQ(kNotCreated, LastError());
  LONG rate = 0;
  EXPECT_EQ(S_OK, net_->get_BaudRate(&rate));
  EXPECT_EQ(9600, rate);
  EXPECT_EQ(E_FAIL, net_->put_BaudRate(38400));
  EXPECT_EQ(kNotCreated, LastError());
}

// ------------------------------------------------------------------ dispatch

TEST(NetInterfaceDispatch, NamesIgnoreCaseAndAcceptAccessorNames) {
  auto net = NewNet();
  const std::vector<std::pair<const char*, DISPID>> names = {
      {"NetworkType", 1},
      {"networktype", 1},
      {"get_PortName", 2},
      {"PUT_PORTNAME", 2},
      {"put_Timeout", 4},
      {"SendCommand", 5},
      {"put_Echo", 6},
      {"PexaBaudrate", 7},
      {"get_System", 8},
      {"put_system", 8},
      {"get_SendCommand", DISPID_UNKNOWN},
      {"get_Echo", DISPID_UNKNOWN},
      {"Bogus", DISPID_UNKNOWN},
  };
  for (const auto& [name, id] : names) EXPECT_EQ(id, IdOf(net.get(), name)) << name;
}

TEST(NetInterfaceDispatch, PropertiesAndFailuresAsAScriptSeesThem) {
  auto net = NewNet();
  VARIANT type = Text("RS232");
  EXPECT_EQ(S_OK, Call(net.get(), "NetworkType", DISPATCH_PROPERTYPUT, {type}, nullptr));
  VariantClear(&type);

  VARIANT rate;
  VariantInit(&rate);
  // Script engines often set both flags when the syntax does not show whether a method or a
  // property is meant, so a getter must accept the pair.
  EXPECT_EQ(S_OK, Call(net.get(), "BaudRate", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &rate));
  EXPECT_EQ(VT_I4, rate.vt);
  EXPECT_EQ(9600, rate.lVal);

  std::string description;
  // Through Invoke the member's own E_FAIL becomes DISP_E_EXCEPTION, and its text travels in the
  // exception record.
  EXPECT_EQ(DISP_E_EXCEPTION, Call(net.get(), "BaudRate", DISPATCH_PROPERTYPUT, {Long(38400)}, nullptr, &description));
  EXPECT_EQ(kNotCreated, description);

  // A put-ref serves an object-valued property only.
  auto other = NewNet();
  // The property takes an object that is not a control system and hands back the same pointer.
  EXPECT_EQ(S_OK, Call(net.get(), "System", DISPATCH_PROPERTYPUTREF, {Object(other.get())}, nullptr));
  VARIANT system;
  VariantInit(&system);
  EXPECT_EQ(S_OK, Call(net.get(), "System", DISPATCH_PROPERTYGET, {}, &system));
  EXPECT_EQ(VT_UNKNOWN, system.vt);
  EXPECT_EQ(static_cast<IUnknown*>(other.get()), system.punkVal);
  // The get added a reference for the caller, and clearing the variant gives it back.
  VariantClear(&system);
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, Call(net.get(), "BaudRate", DISPATCH_PROPERTYPUTREF, {Long(9600)}, nullptr));
  // A plain put also works for an object, and a null one is accepted.
  EXPECT_EQ(S_OK, Call(net.get(), "System", DISPATCH_PROPERTYPUT, {Object(nullptr)}, nullptr));
}

TEST_F(NetInterfaceOnLine, ScriptVariablesReceiveTheReplyWords) {
  ASSERT_TRUE(sim_->Ok("reply 48 0x1234 0xFFFF 2"));
  VARIANT msg, p1, p2;
  VariantInit(&msg);
  VariantInit(&p1);
  VariantInit(&p2);
  ASSERT_EQ(S_OK, Call(net_.get(), "SendCommand", DISPATCH_METHOD,
                       {Long(1), Long(48), Long(0), Long(0), RefTo(&msg), RefTo(&p1), RefTo(&p2)}, nullptr));
  EXPECT_EQ(VT_I4, msg.vt);
  EXPECT_EQ(0x1234, msg.lVal);
  // 0xFFFF must arrive as 65535. A signed 16-bit variant would show it as -1, which is why the
  // words come back as VT_I4.
  EXPECT_EQ(0xFFFF, p1.lVal) << "unsigned words arrive unsigned";
  EXPECT_EQ(2, p2.lVal);

  // Left-out places stand for null pointers.
  VARIANT missing;
  VariantInit(&missing);
  // Automation marks an omitted argument this way. The last two places are absent from the array
  // altogether, and both forms must be accepted.
  missing.vt = VT_ERROR;
  missing.scode = DISP_E_PARAMNOTFOUND;
  EXPECT_EQ(S_OK,
            Call(net_.get(), "SendCommand", DISPATCH_METHOD, {Long(1), Long(48), Long(0), Long(0), missing}, nullptr));
}

}  // namespace
}  // namespace bmc::test
