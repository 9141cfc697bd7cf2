// Several threads on one network interface: whole exchanges never
// interleave, every reply reaches the thread that asked, and the transport
// is never replaced under an exchange in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "server/mcnetclient.h"
#include "server/motioncontrolsystem.h"
#include "server/pc.h"
#include "support/com_helpers.h"
#include "support/sim_line.h"
#include "transport/frame.h"

namespace bmc::test {
namespace {

Ref<TolNetInterface> NewNet() { return Create<TolNetInterface>("BrenikMotionCtrl.TolNetInterface.1"); }

class Hammer : public ::testing::TestWithParam<int> {};

TEST_P(Hammer, TenThousandExchangesNeverInterleave) {
  BMC_START_SIM_LINE(sim);
  auto net = NewNet();
  OpenNetInterface(net.get(), sim->PortName(), 2000);
  ASSERT_TRUE(sim->Ok("clear"));
  const int threads = GetParam();
  constexpr int kExchanges = 10000;
  std::atomic<int> wrongReplies{0}, failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Each thread asks its own bus address, so a reply handed to the wrong
      // thread shows in its first word.
      const USHORT address = static_cast<USHORT>(t + 1);
      const int share = kExchanges / threads + (t < kExchanges % threads ? 1 : 0);
      for (int i = 0; i < share; ++i) {
        USHORT msg = 0, p1 = 1, p2 = 1;
        if (FAILED(net->SendCommand(address, 14, 0, 0, &msg, &p1, &p2))) {
          ++failures;
          continue;
        }
        if (msg != address * 256 + 14 || p1 != 0 || p2 != 0) ++wrongReplies;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, wrongReplies.load());
  const auto requests = sim->Requests();
  EXPECT_EQ(static_cast<size_t>(kExchanges), requests.size());
  size_t torn = 0;
  for (const auto& r : requests) {
    const bool whole = r.size() == 8 && frame::CheckBytesValid(r.data()) && r[1] == 14 && r[0] >= 1 &&
                       r[0] <= threads && r[2] == 0 && r[3] == 0 && r[4] == 0 && r[5] == 0;
    torn += !whole;
  }
  EXPECT_EQ(0u, torn) << "frames of two threads mixed on the line";
}

INSTANTIATE_TEST_SUITE_P(Threads, Hammer, ::testing::Values(2, 8));

TEST(TransportChange, NetworkTypeWaitsForTheExchangeInProgress) {
  BMC_START_SIM_LINE(sim);
  auto net = NewNet();
  OpenNetInterface(net.get(), sim->PortName(), 3000);
  ASSERT_TRUE(sim->Ok("clear"));
  ASSERT_TRUE(sim->Ok("fault once late:300"));
  std::atomic<HRESULT> exchange{E_UNEXPECTED};
  std::thread asker([&] {
    USHORT msg = 0;
    exchange = net->SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr);
  });
  ASSERT_TRUE(sim->WaitForLog(1, 3000)) << "the request reached the line";
  // The reply is still 300 ms away: a transport destroyed now would fail the
  // exchange (or be used after it was freed), so its success shows the put
  // waited for it.
  Bstr other("none");
  EXPECT_EQ(E_FAIL, net->put_NetworkType(other.get()));  // destroys the transport
  asker.join();
  EXPECT_EQ(S_OK, exchange.load()) << "the late reply still reached its exchange";
}

// A client of the command-sequence base, as the controller and axis are.
struct Client : CTolNetClient {
  bool Send(IUnknown* system) { return NetSendCommand(system, 1, CPC::Instance(), {{kEndOfList, 0, 0}}); }
};

TEST(TransportChange, FirstCallsFromTwoThreadsBindOneLink) {
  Ref<TolvaControlSystem> sys;
  ASSERT_EQ(S_OK, CTolvaControlSystem::Create(TolvaControlSystem::Iid(), reinterpret_cast<void**>(sys.put())));
  Ref<TolNetInterface> net;
  ASSERT_EQ(S_OK, sys->get_NetInterface(net.put()));
  net->AddRef();
  const ULONG baseline = net->Release();
  for (int round = 0; round < 200; ++round) {
    {
      Client client;
      std::atomic<int> ready{0};
      auto first = [&] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        EXPECT_TRUE(client.Send(sys.get()));
      };
      std::thread a(first), b(first);
      a.join();
      b.join();
      EXPECT_EQ(net.get(), client.NetworkLink());
    }
    net->AddRef();
    ASSERT_EQ(baseline, net->Release()) << "round " << round << ": a reference to the interface was lost";
  }
  // On Windows the interface comes from the registered DLL, which does not
  // know this program's system objects and so holds this one counted.
  net->put_System(nullptr);
}

}  // namespace
}  // namespace bmc::test
