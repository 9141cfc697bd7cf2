// A host that lets go of its system object while it still holds a
// controller, axes and an XY table: every member then behaves exactly as if
// no system had ever been set, and never reaches another system's line, not
// even one made later at the old system's address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/com_helpers.h"
#include "support/sim_line.h"

namespace bmc::test {
namespace {

Ref<TolvaControlSystem> NewSystem() { return Create<TolvaControlSystem>("BrenikMotionCtrl.TolvaControlSystem.1"); }

// What a host keeps: a controller, the axis it handed out, an axis of the
// host's own that has never been used, and a table on the two.
struct Held {
  Ref<TolvaController> c;
  Ref<TolAxis> fromController, own;
  Ref<TolXYTable> xy;
};

Held WithSystem(TolvaControlSystem* sys) {
  Held h;
  EXPECT_EQ(S_OK, sys->get_MotionController(1, h.c.put())) << LastError();
  EXPECT_EQ(S_OK, h.c->get_Axis(1, h.fromController.put())) << LastError();
  h.own = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
  h.own->put_Address(2);
  h.own->put_AxisNumber(2);
  EXPECT_EQ(S_OK, h.own->put_System(sys));
  EXPECT_EQ(S_OK, sys->CreateXYTable(h.fromController.get(), h.own.get(), h.xy.put())) << LastError();
  return h;
}

Held WithoutSystem() {
  Held h;
  h.c = Create<TolvaController>("BrenikMotionCtrl.TolvaController.1");
  h.c->get_Axis(1, h.fromController.put());  // the probe fails, the axis stays in the table
  EXPECT_EQ(S_OK, h.c->get_Axis(1, h.fromController.put()));
  h.own = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
  h.own->put_Address(2);
  h.own->put_AxisNumber(2);
  h.xy = Create<TolXYTable>("BrenikMotionCtrl.TolXYTable.1");
  h.xy->put_X(h.fromController.get());
  h.xy->put_Y(h.own.get());
  return h;
}

struct Outcome {
  std::string what;
  HRESULT hr;
  std::string text;  // the description, or what an object-valued get handed out
  bool operator==(const Outcome& o) const { return what == o.what && hr == o.hr && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.what << ": 0x" << std::hex << static_cast<uint32_t>(o.hr) << std::dec << " " << o.text;
}

Outcome Handed(const char* what, HRESULT hr, IUnknown* object) {
  ClearError();
  const bool handed = object != nullptr;
  if (object) object->Release();
  return {what, hr, handed ? "an object" : "Nothing"};
}

std::vector<Outcome> Use(const Held& h) {
  std::vector<Outcome> out;
  auto failure = [&](const char* what, HRESULT hr) { out.push_back({what, hr, LastError()}); };
  ULONG serial = 0;
  failure("SerialNumber", h.c->get_SerialNumber(&serial));
  failure("Reset", h.c->Reset());
  failure("Stop of the controller's axis", h.fromController->Stop());
  failure("Stop of the host's axis", h.own->Stop());
  TolAxis* third = nullptr;
  const HRESULT axis = h.c->get_Axis(3, &third);
  failure("Axis(3)", axis);
  out.push_back(Handed("Axis(3) out-value", axis, third));
  IUnknown* system = nullptr;
  const HRESULT get = h.c->get_System(&system);
  out.push_back(Handed("System", get, system));
  failure("MoveTo", h.xy->MoveTo(10, 20));
  return out;
}

const std::vector<Outcome>& NeverSet() {
  static const std::vector<Outcome> expected = [] {
    const std::vector<Outcome> seen = Use(WithoutSystem());
    const std::vector<Outcome> spelled = {
        {"SerialNumber", E_FAIL, Internal(0x09)},
        {"Reset", E_FAIL, Internal(0x16)},
        {"Stop of the controller's axis", E_FAIL, Internal(0x25)},
        {"Stop of the host's axis", E_FAIL, Internal(0x25)},
        {"Axis(3)", E_FAIL, Internal(0x0C)},
        {"Axis(3) out-value", E_FAIL, "Nothing"},
        {"System", S_OK, "Nothing"},
        {"MoveTo", E_FAIL, Internal(0x2B)},
    };
    EXPECT_EQ(spelled, seen) << "a host that never set a system";
    return seen;
  }();
  return expected;
}

class DroppedSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sim_ = SimLine::Start(&why);
    if (!sim_) GTEST_SKIP() << why;
    NeverSet();
    sys_ = NewSystem();
    net_ = Open(sys_.get());
    held_ = WithSystem(sys_.get());
    ASSERT_TRUE(sim_->Ok("clear"));
  }
  Ref<TolNetInterface> Open(TolvaControlSystem* sys) {
    Ref<TolNetInterface> net;
    EXPECT_EQ(S_OK, sys->get_NetInterface(net.put())) << LastError();
    OpenNetInterface(net.get(), sim_->PortName(), 150);
    return net;
  }
  // The host lets go of everything it took from the system itself.
  void Drop() {
    net_ = Ref<TolNetInterface>();
    sys_ = Ref<TolvaControlSystem>();
  }

  std::unique_ptr<SimLine> sim_;
  Ref<TolvaControlSystem> sys_;
  Ref<TolNetInterface> net_;
  Held held_;
};

TEST_F(DroppedSystem, EveryMemberActsAsWithoutASystemAndNothingIsSent) {
  ULONG serial = 0;
  ASSERT_EQ(S_OK, held_.c->get_SerialNumber(&serial)) << LastError() << ": the line works while the system lives";
  ASSERT_EQ(S_OK, held_.own->Stop()) << LastError();
  ASSERT_TRUE(sim_->Ok("clear"));
  Drop();
  EXPECT_EQ(NeverSet(), Use(held_));
  EXPECT_TRUE(sim_->Requests().empty()) << "the old line, still open, saw a frame";
}

TEST_F(DroppedSystem, ALaterSystemAtTheSameAddressIsNeverTaken) {
  IUnknown* address = sys_.get();
  // The old line is closed, so that the new system can open the same device
  // and any frame that strays onto it is seen.
  Bstr none("none");
  EXPECT_EQ(E_FAIL, net_->put_NetworkType(none.get()));
  Drop();
  // Freed memory is usually handed out again for the next object of its size.
  std::vector<Ref<TolvaControlSystem>> later;
  bool reused = false;
  for (int i = 0; i < 64 && !reused; ++i) {
    later.push_back(NewSystem());
    reused = static_cast<IUnknown*>(later.back().get()) == address;
  }
  const Ref<TolNetInterface> newNet = Open(later.back().get());
  ASSERT_TRUE(sim_->Ok("clear"));
  EXPECT_EQ(NeverSet(), Use(held_)) << (reused ? "a later system at the same address" : "the address was not reused");
  EXPECT_TRUE(sim_->Requests().empty()) << "a frame went out on the new system's line";
  Ref<TolvaController> fresh;
  ASSERT_EQ(S_OK, later.back()->get_MotionController(1, fresh.put()));
  ULONG serial = 0;
  EXPECT_EQ(S_OK, fresh->get_SerialNumber(&serial)) << LastError() << ": the new system's own line works";
}

TEST_F(DroppedSystem, OneThreadDropsTheSystemWhileAnotherUsesTheController) {
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      sys_ = NewSystem();
      net_ = Open(sys_.get());
      held_ = WithSystem(sys_.get());
    }
    std::atomic<bool> answered{false};
    std::thread user([&] {  // calls only this library, no COM runtime
      for (int i = 0; i < 40; ++i) {
        ULONG serial = 0;
        const HRESULT hr = held_.c->get_SerialNumber(&serial);
        const std::string text = LastError();
        if (SUCCEEDED(hr)) {
          answered = true;
        } else {
          EXPECT_EQ(Internal(0x09), text);
        }
        TolAxis* fourth = nullptr;
        if (SUCCEEDED(held_.c->get_Axis(4, &fourth))) fourth->Release();
        IUnknown* system = nullptr;
        if (SUCCEEDED(held_.c->get_System(&system)) && system) system->Release();
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(answered) << "the controller answered while its system lived";
    Drop();
    user.join();
    EXPECT_EQ(NeverSet(), Use(held_)) << "round " << round;
    // Each round's device is reached again through a new system; the old
    // network interface must let go of the port first.
    held_ = Held();
  }
}

}  // namespace
}  // namespace bmc::test
