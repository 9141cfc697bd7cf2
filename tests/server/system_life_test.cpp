// Several system objects, several threads: the registry's life, the System
// reference of a network interface, and who may hand out what after a release.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/trace.h"
#include "support/com_helpers.h"
#include "support/sim_line.h"

namespace bmc::test {
namespace {

// Made by ProgID, as a host makes them: on Windows the system object, its
// registry and its network interface all live in the registered DLL.
Ref<TolvaControlSystem> NewSystem() { return Create<TolvaControlSystem>("BrenikMotionCtrl.TolvaControlSystem.1"); }

// A thread that may create objects: on Windows it enters an apartment of its own.
template <class Body>
std::thread ComThread(Body body) {
  return std::thread([body] {
#ifdef _WIN32
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
#endif
    body();
#ifdef _WIN32
    CoUninitialize();
#endif
  });
}

ULONG RefsOf(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

Ref<TolNetInterface> NetOf(TolvaControlSystem* sys) {
  Ref<TolNetInterface> net;
  EXPECT_EQ(S_OK, sys->get_NetInterface(net.put())) << LastError();
  return net;
}

// Collects trace lines while it lives.
class TraceLines {
 public:
  TraceLines() {
    trace::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> hold(mu_);
      lines_.push_back(line.substr(line.find(" : ") + 3));
    });
  }
  ~TraceLines() { trace::SetSink({}); }
  size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> hold(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(SystemLife, ThreadsMakingAndReleasingSystemsShareTheRegistrySafely) {
  auto worker = [] {
    for (int i = 0; i < 200; ++i) {
      auto sys = NewSystem();
      auto net = NetOf(sys.get());
      EXPECT_TRUE(net);
    }
  };
  std::thread t1 = ComThread(worker), t2 = ComThread(worker);
  t1.join();
  t2.join();
}

TEST(SystemLife, EachSystemTakesOnlyItsOwnEntriesAndTheLastTheRegistry) {
  auto a = NewSystem(), b = NewSystem();
  auto aNet = NetOf(a.get()), bNet = NetOf(b.get());
  ASSERT_EQ(2u, RefsOf(bNet.get())) << "the host's and the registry's";
#ifndef _WIN32
  // Trace lines of the registry are visible here only where it lives in this program.
  const std::string created = "CPC::Instance - new instance created\n";
  TraceLines lines;
#endif
  a = Ref<TolvaControlSystem>();
  EXPECT_EQ(1u, RefsOf(aNet.get())) << "a's entries went";
  EXPECT_EQ(2u, RefsOf(bNet.get())) << "b's stayed";
  EXPECT_EQ(bNet.get(), NetOf(b.get()).get());
  b = Ref<TolvaControlSystem>();
  EXPECT_EQ(1u, RefsOf(bNet.get()));
  Bstr type;
  EXPECT_EQ(S_OK, bNet->get_NetworkType(type.put())) << "the host's own reference keeps the interface";
#ifndef _WIN32
  EXPECT_EQ(0u, lines.Count(created)) << "the registry stayed while b lived";
  auto c = NewSystem();
  NetOf(c.get());
  EXPECT_EQ(1u, lines.Count(created)) << "the last system took the registry with it";
#endif
}

TEST(SystemLife, ReleasingOneSystemKeepsAnothersOpenPort) {
  BMC_START_SIM_LINE(sim);
  auto a = NewSystem(), b = NewSystem();
  auto bNet = NetOf(b.get());
  OpenNetInterface(bNet.get(), sim->PortName(), 500);
  NetOf(a.get());
  a = Ref<TolvaControlSystem>();
  bNet = Ref<TolNetInterface>();  // only the registry holds it now
  auto again = NetOf(b.get());
  EXPECT_EQ(S_OK, again->put_Echo(1)) << LastError();
}

TEST(SystemLife, ForeignSystemIsHeldWhileStored) {
  auto net = Create<TolNetInterface>("BrenikMotionCtrl.TolNetInterface.1");
  auto foreign = Create<TolNetInterface>("BrenikMotionCtrl.TolNetInterface.1");
  IUnknown* raw = foreign.get();
  ASSERT_EQ(S_OK, net->put_System(raw));
  foreign = Ref<TolNetInterface>();  // the host lets go
  Ref<IUnknown> back;
  ASSERT_EQ(S_OK, net->get_System(back.put()));
  ASSERT_EQ(raw, back.get());
  Ref<TolNetInterface> usable;
  EXPECT_EQ(S_OK, back->QueryInterface(TolNetInterface::Iid(), reinterpret_cast<void**>(usable.put())));
  EXPECT_EQ(S_OK, net->put_System(nullptr)) << "storing another value lets the held one go";
}

TEST(SystemLife, GoneSystemIsNotTakenForOneMadeLaterAtItsAddress) {
  auto net = Create<TolNetInterface>("BrenikMotionCtrl.TolNetInterface.1");
  auto first = NewSystem();
  IUnknown* address = first.get();
  ASSERT_EQ(S_OK, net->put_System(address));
  first = Ref<TolvaControlSystem>();
  // Freed memory is usually handed out again for the next object of its size.
  std::vector<Ref<TolvaControlSystem>> later;
  bool reused = false;
  for (int i = 0; i < 64 && !reused; ++i) {
    later.push_back(NewSystem());
    reused = static_cast<IUnknown*>(later.back().get()) == address;
  }
  Ref<IUnknown> back;
  EXPECT_EQ(S_OK, net->get_System(back.put()));
  EXPECT_FALSE(back) << (reused ? "a later system at the same address" : "the address was not reused");
}

TEST(SystemLife, SystemGetRacingTheSystemsReleaseNeverRevivesIt) {
  for (int round = 0; round < 100; ++round) {
    auto sys = NewSystem();
    auto net = NetOf(sys.get());
    std::atomic<bool> go{false};
    std::thread reader([&] {  // calls only this library, no COM runtime
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        Ref<IUnknown> back;
        net->get_System(back.put());
      }
    });
    go = true;
    sys = Ref<TolvaControlSystem>();
    reader.join();
    Ref<IUnknown> back;
    EXPECT_EQ(S_OK, net->get_System(back.put()));
    EXPECT_FALSE(back);
  }
}

}  // namespace
}  // namespace bmc::test
