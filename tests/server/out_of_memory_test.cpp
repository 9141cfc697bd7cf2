// Memory running out at every allocation a member makes, one at a time: no
// exception crosses the interface, each failure is the member's documented
// one, and the object stays usable.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "runtime/trace.h"
#include "server/mcnetinterface.h"
#include "server/motioncontrolsystem.h"
#include "support/com_helpers.h"
#include "support/failing_alloc.h"
#include "support/sim_line.h"

namespace bmc::test {
namespace {

constexpr char kNoObject[] = "CTolvaControlSystem: Internal Error(00000001)";
constexpr char kMemory[] = "CTolvaControlSystem: Insufficient memory(00000003)";
constexpr char kNotCreated[] = "CTolvaControlSystem: Network interface not created(00000004)";
constexpr char kSendFailed[] = "CTolvaControlSystem: Network interface SendCommand error(00000005)";
constexpr char kCommunication[] = "CTolvaControlSystem: Network communatin error(00000006)";

// Objects of this program, whose allocations the failing allocator sees (on
// Windows one made by ProgID lives in the registered DLL).
Ref<TolNetInterface> LocalNet() {
  Ref<TolNetInterface> net;
  EXPECT_EQ(S_OK, CTolNetInterface::Create(TolNetInterface::Iid(), reinterpret_cast<void**>(net.put())));
  return net;
}

enum class Start { NoTransport, Transport, OpenPort };

struct Walk {
  const char* member;
  Start start;
  std::function<HRESULT(TolNetInterface*)> call;  // allocates only inside the member
  bool outOfMemoryAllowed;                        // E_OUTOFMEMORY is the member's own answer
  std::vector<const char*> texts;                 // the E_FAIL descriptions it may give
};

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sim_ = SimLine::Start(&why);
    if (!sim_) GTEST_SKIP() << why;
    // Trace lines are made on every path, as they always are on Windows.
    trace::SetSink([](const std::string&) {});
  }
  void TearDown() override { trace::SetSink({}); }

  // Fails the 1st, 2nd, ... allocation of the call until the call gets
  // through without reaching the armed one.
  void Run(const Walk& w) {
    size_t n = 1;
    for (; n < 2000; ++n) {
      auto net = LocalNet();
      if (w.start != Start::NoTransport) {
        Bstr rs232("RS232");
        ASSERT_EQ(S_OK, net->put_NetworkType(rs232.get()));
      }
      if (w.start == Start::OpenPort) OpenNetInterface(net.get(), sim_->PortName(), 500);
      ClearError();
      FailAllocationAfter(n);
      const HRESULT hr = w.call(net.get());
      const bool struck = StopFailingAllocations();
      const std::optional<std::string> text = TakeErrorDescription();
      if (!struck) {
        EXPECT_EQ(S_OK, hr) << w.member << " with memory to spare";
        break;
      }
      if (hr == E_OUTOFMEMORY) {
        EXPECT_TRUE(w.outOfMemoryAllowed) << w.member << ": allocation " << n;
        EXPECT_EQ(std::nullopt, text) << w.member << ": allocation " << n;
      } else if (FAILED(hr)) {
        EXPECT_EQ(E_FAIL, hr) << w.member << ": allocation " << n;
        // Without memory for the text itself, the failure has none.
        if (text) {
          bool known = false;
          for (const char* t : w.texts) known = known || *text == t;
          EXPECT_TRUE(known) << w.member << ": allocation " << n << " gave " << *text;
        }
      }
      // Still usable afterwards.
      Bstr type;
      EXPECT_EQ(S_OK, net->get_NetworkType(type.put())) << w.member;
    }
    EXPECT_GT(n, 1u) << w.member << " allocates nothing: the walk proves nothing";
  }

  std::unique_ptr<SimLine> sim_;
};

TEST_F(OutOfMemory, NetworkInterfaceMembersGiveTheirDocumentedFailures) {
  Bstr rs232("RS232"), port(sim_->PortName());
  USHORT msg = 0;
  const std::vector<Walk> walks = {
      {"NetworkType put",
       Start::NoTransport,
       [&](TolNetInterface* n) { return n->put_NetworkType(rs232.get()); },
       false,
       {kMemory}},
      {"NetworkType get",
       Start::Transport,
       [&](TolNetInterface* n) {
         Bstr type;
         return n->get_NetworkType(type.put());
       },
       true,
       {}},
      {"PortName put",
       Start::Transport,
       [&](TolNetInterface* n) { return n->put_PortName(port.get()); },
       false,
       {kCommunication}},
      {"PortName get",
       Start::OpenPort,
       [&](TolNetInterface* n) {
         Bstr name;
         return n->get_PortName(name.put());
       },
       true,
       {}},
      {"BaudRate put",
       Start::OpenPort,
       [&](TolNetInterface* n) { return n->put_BaudRate(19200); },
       false,
       {kNotCreated}},
      {"SendCommand",
       Start::OpenPort,
       [&](TolNetInterface* n) { return n->SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr); },
       false,
       {kSendFailed}},
      {"Echo", Start::OpenPort, [&](TolNetInterface* n) { return n->put_Echo(1); }, false, {kSendFailed}},
      {"PexaBaudrate",
       Start::OpenPort,
       [&](TolNetInterface* n) { return n->put_PexaBaudrate(1, 5); },
       false,
       {kSendFailed}},
  };
  for (const Walk& w : walks) Run(w);
}

TEST_F(OutOfMemory, ThroughInvokeNothingEscapesEither) {
  auto probe = LocalNet();
  const DISPID networkType = IdOf(probe.get(), "NetworkType");
  VARIANT value = Text("RS232");
  DISPID putId = DISPID_PROPERTYPUT;
  const Walk walk{"NetworkType put by Invoke",
                  Start::NoTransport,
                  [&](TolNetInterface* n) {
                    DISPPARAMS dp{&value, &putId, 1, 1};
                    EXCEPINFO excep{};
                    const HRESULT hr =
                        n->Invoke(networkType, GUID_NULL, 0x409, DISPATCH_PROPERTYPUT, &dp, nullptr, &excep, nullptr);
                    SysFreeString(excep.bstrDescription);
                    SysFreeString(excep.bstrSource);
                    SysFreeString(excep.bstrHelpFile);
                    // The member's failure reaches a script host as an exception.
                    return hr == DISP_E_EXCEPTION ? E_FAIL : hr;
                  },
                  true,
                  {}};
  Run(walk);
  VariantClear(&value);
}

TEST(OutOfMemorySystem, NetInterfaceGetFailsWithItsOwnText) {
  trace::SetSink([](const std::string&) {});
  size_t n = 1;
  for (; n < 2000; ++n) {
    Ref<TolvaControlSystem> sys;
    ASSERT_EQ(S_OK, CTolvaControlSystem::Create(TolvaControlSystem::Iid(), reinterpret_cast<void**>(sys.put())));
    Ref<TolNetInterface> net;
    ClearError();
    FailAllocationAfter(n);
    const HRESULT hr = sys->get_NetInterface(net.put());
    const bool struck = StopFailingAllocations();
    const std::optional<std::string> text = TakeErrorDescription();
    if (!struck) {
      EXPECT_EQ(S_OK, hr);
      break;
    }
    if (FAILED(hr)) {
      EXPECT_EQ(E_FAIL, hr) << "allocation " << n;
      if (text) {
        EXPECT_EQ(kNoObject, *text) << "allocation " << n;
      }
      EXPECT_FALSE(net);
    }
    // A later ask, with memory to spare, gets through.
    Ref<TolNetInterface> again;
    EXPECT_EQ(S_OK, sys->get_NetInterface(again.put())) << "allocation " << n;
    // On Windows the interface comes from the registered DLL, which does not
    // know this program's system object and so holds it counted.
    if (again) again->put_System(nullptr);
  }
  trace::SetSink({});
  EXPECT_GT(n, 1u);
}

}  // namespace
}  // namespace bmc::test
