// The ground most wire tests stand on: a system whose network interface is
// open on a simulated line, and axes made on it as a host makes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/com_helpers.h"
#include "support/sim_line.h"

namespace bmc::test {

class SystemOnLine : public ::testing::Test {
 protected:
  // The derived fixture's SetUp calls this first and goes on only when it
  // returns true: false when the test was skipped (no simulator line here)
  // or has failed.
  bool StartSystem(LONG timeoutMs) {
    Start(timeoutMs);
    return !IsSkipped() && !HasFailure();
  }

  Ref<TolAxis> NewAxis(ULONG address, ULONG axisNumber) {
    auto axis = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
    EXPECT_EQ(S_OK, axis->put_System(sys_.get()));
    EXPECT_EQ(S_OK, axis->put_Address(address));
    EXPECT_EQ(S_OK, axis->put_AxisNumber(axisNumber));
    return axis;
  }

 public:
  // Open to a table of cases that drives the fixture from outside.
  std::unique_ptr<SimLine> sim_;
  Ref<TolvaControlSystem> sys_;
  Ref<TolNetInterface> net_;

 private:
  void Start(LONG timeoutMs) {
    std::string why;
    sim_ = SimLine::Start(&why);
    if (!sim_) GTEST_SKIP() << why;
    sys_ = Create<TolvaControlSystem>("BrenikMotionCtrl.TolvaControlSystem.1");
    ASSERT_TRUE(sys_);
    ASSERT_EQ(S_OK, sys_->get_NetInterface(net_.put())) << LastError();
    OpenNetInterface(net_.get(), sim_->PortName(), timeoutMs);
  }
};

}  // namespace bmc::test
