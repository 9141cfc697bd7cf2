// A host's wait check: a thread's waits ask it once they have lasted a
// period, and end as time-outs once it gives up; short waits and other
// threads never see it.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "runtime/waitcheck.h"
#include "sim/manual_clock.h"
#include "transport/frame.h"
#include "transport/rs232interface.h"
#include "transport/scripted_port.h"

namespace bmc {
namespace {

// Gives up once it has been asked `patience` times.
struct Check {
  int asked = 0;
  int patience = 0;
  static bool Ask(void* self) {
    Check& c = *static_cast<Check*>(self);
    return ++c.asked > c.patience;
  }
};

class WaitCheckTest : public ::testing::Test {
 protected:
  void TearDown() override { SetWaitCheck(nullptr, nullptr, 0); }
  sim::ManualClock clock_{1000};
  Check check_;
};

TEST_F(WaitCheckTest, AWaitWithoutLimitAsksOncePerPeriod) {
  check_.patience = 2;
  SetWaitCheck(&Check::Ask, &check_, 50);
  const Deadline forever(clock_, Deadline::kNoLimit);
  EXPECT_EQ(forever.LeftMs(), 50u) << "it wakes to ask";
  errno = 0;
  clock_.Advance(49);
  EXPECT_FALSE(forever.Passed());
  EXPECT_EQ(check_.asked, 0) << "a wait shorter than the period never asks";
  clock_.Advance(1);
  EXPECT_FALSE(forever.Passed());
  EXPECT_EQ(check_.asked, 1);
  EXPECT_FALSE(forever.Passed());
  EXPECT_TRUE(forever.Passed());
  EXPECT_EQ(forever.LeftMs(), 0u);

  // Given up: every later wait of the thread ends at once, without asking.
  const Deadline next(clock_, 5000);
  EXPECT_TRUE(next.Passed());
  EXPECT_EQ(next.LeftMs(), 0u);
  EXPECT_EQ(check_.asked, 3);

  // Set again, the thread waits again; removed, as it always did.
  SetWaitCheck(&Check::Ask, &check_, 50);
  EXPECT_FALSE(Deadline(clock_, 5000).Passed());
  SetWaitCheck(nullptr, nullptr, 0);
  EXPECT_EQ(Deadline(clock_, Deadline::kNoLimit).LeftMs(), UINT32_MAX);
  EXPECT_EQ(Deadline(clock_, 300).LeftMs(), 300u);
}

// A wait with a limit keeps its length (ports take a wait that ends with
// nothing for a time-out), and asks when a signal has cut it short.
TEST_F(WaitCheckTest, AWaitWithALimitAsksWhenASignalCutsItShort) {
  check_.patience = 1;
  SetWaitCheck(&Check::Ask, &check_, 50);
  const Deadline limited(clock_, 5000);
  EXPECT_EQ(limited.LeftMs(), 5000u);
  clock_.Advance(10);
  errno = EINTR;
  EXPECT_FALSE(limited.Passed());
  EXPECT_EQ(check_.asked, 1);
  EXPECT_FALSE(limited.Passed()) << "the same signal asks once";
  EXPECT_EQ(check_.asked, 1);
  errno = EINTR;
  EXPECT_TRUE(limited.Passed());
  EXPECT_EQ(check_.asked, 2);
}

TEST_F(WaitCheckTest, AnotherThreadsWaitsDoNotAsk) {
  SetWaitCheck(&Check::Ask, &check_, 1);
  uint32_t left = 0;
  bool passed = true;
  std::thread other([&] {
    const Deadline forever(clock_, Deadline::kNoLimit);
    clock_.Advance(100);
    passed = forever.Passed();
    left = forever.LeftMs();
  });
  other.join();
  EXPECT_FALSE(passed);
  EXPECT_EQ(left, UINT32_MAX);
  EXPECT_EQ(check_.asked, 0);
}

// The exchange's own reply wait honours it: a silent line with no time-out
// ends as a time-out once the check gives up, and the line serves the next
// request as usual.
TEST_F(WaitCheckTest, AnExchangeWithoutLimitEndsWhenTheCheckGivesUp) {
  auto owned = std::make_unique<test::ScriptedPort>(clock_);
  test::ScriptedPort* port = owned.get();
  CRS232Interface rs(std::move(owned), clock_);
  ASSERT_TRUE(rs.SetPortName("COM1"));
  rs.SetTimeout(-1);
  port->msPerWait = 7;
  check_.patience = 3;
  SetWaitCheck(&Check::Ask, &check_, 50);
  uint16_t msg = 0x5555;
  EXPECT_FALSE(rs.SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr));
  EXPECT_EQ(msg, 0x5555);
  EXPECT_EQ(check_.asked, 4);
  for (uint32_t w : port->waits) EXPECT_LE(w, 50u);

  SetWaitCheck(nullptr, nullptr, 0);
  const frame::Bytes reply = frame::EncodeRequest(1, 14, 0, 0);
  port->ArriveAtPoll(port->polls + 2, {reply.begin(), reply.end()});
  EXPECT_TRUE(rs.SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr));
  EXPECT_EQ(msg, 0x010E);
}

}  // namespace
}  // namespace bmc
