// Several system objects, several threads: the registry's life, the System
// reference of a network interface, and who may hand out what after a release.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/trace.h"
#include "server/motioncontrolsystem.h"
#include "support/com_helpers.h"
#include "support/sim_line.h"

namespace bmc::test {
namespace {

// This program's own system objects, so that their registry is the one this
// program links (on Windows one made by ProgID lives in the registered DLL).
Ref<TolvaControlSystem> LocalSystem() {
  Ref<TolvaControlSystem> sys;
  EXPECT_EQ(S_OK, CTolvaControlSystem::Create(TolvaControlSystem::Iid(), reinterpret_cast<void**>(sys.put())));
  return sys;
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
      auto sys = LocalSystem();
      auto net = NetOf(sys.get());
      EXPECT_TRUE(net);
    }
  };
  std::thread t1(worker), t2(worker);
  t1.join();
  t2.join();
}

TEST(SystemLife, TheLastSystemTakesTheRegistryWithIt) {
  const std::string created = "CPC::Instance - new instance created\n";
  auto a = LocalSystem(), b = LocalSystem();
  NetOf(a.get());
  TraceLines lines;
  auto bNet = NetOf(b.get());
  a = Ref<TolvaControlSystem>();
  NetOf(b.get());
  EXPECT_EQ(0u, lines.Count(created)) << "b's registry is still there";
  b = Ref<TolvaControlSystem>();
  Bstr type;
  EXPECT_EQ(S_OK, bNet->get_NetworkType(type.put())) << "the host's own reference keeps the interface";
  auto c = LocalSystem();
  NetOf(c.get());
  EXPECT_EQ(1u, lines.Count(created));
}

TEST(SystemLife, ReleasingOneSystemKeepsAnothersOpenPort) {
  BMC_START_SIM_LINE(sim);
  auto a = LocalSystem(), b = LocalSystem();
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
  auto first = LocalSystem();
  IUnknown* address = first.get();
  ASSERT_EQ(S_OK, net->put_System(address));
  first = Ref<TolvaControlSystem>();
  // Freed memory is usually handed out again for the next object of its size.
  std::vector<Ref<TolvaControlSystem>> later;
  bool reused = false;
  for (int i = 0; i < 64 && !reused; ++i) {
    later.push_back(LocalSystem());
    reused = static_cast<IUnknown*>(later.back().get()) == address;
  }
  Ref<IUnknown> back;
  EXPECT_EQ(S_OK, net->get_System(back.put()));
  EXPECT_FALSE(back) << (reused ? "a later system at the same address" : "the address was not reused");
}

TEST(SystemLife, SystemGetRacingTheSystemsReleaseNeverRevivesIt) {
  for (int round = 0; round < 100; ++round) {
    auto sys = LocalSystem();
    auto net = NetOf(sys.get());
    std::atomic<bool> go{false};
    std::thread reader([&] {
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
