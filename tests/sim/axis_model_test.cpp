// The model's axis commands, exchanged through the transport as a host would.
#include <gtest/gtest.h>

#include <memory>

#include "sim/control.h"
#include "sim/controller_model.h"
#include "sim/inprocess_port.h"
#include "sim/manual_clock.h"
#include "transport/rs232interface.h"

namespace bmc::sim {
namespace {

class AxisModel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = std::make_unique<InProcessPort>(model_, &clock_);
    rs_ = std::make_unique<CRS232Interface>(std::move(port), clock_);
    ASSERT_TRUE(rs_->SetPortName("COM1"));
  }
  // Sends and returns the reply words; fails the test when unanswered.
  Reply Cmd(uint16_t address, uint16_t cmd, uint16_t p1 = 0, uint16_t p2 = 0) {
    Reply r;
    EXPECT_TRUE(rs_->SendCommand(address, cmd, p1, p2, &r.msg, &r.p1, &r.p2)) << cmd;
    return r;
  }
  bool Done(uint16_t address) { return (Cmd(address, 100).p1 & 0x0100) != 0; }

  ManualClock clock_;
  ControllerModel model_{clock_};
  std::unique_ptr<CRS232Interface> rs_;
};

TEST_F(AxisModel, GoMovesAndDoneRisesOnceArmedAndEnded) {
  model_.SetMoveDuration(3, 0);
  Cmd(1, 40, 0x0001, 0x86A0);       // MoveAbsolute 100000
  Cmd(1, 50, 1);                    // Go, clearing the flags
  Cmd(1, 150, 68, 1);               // EnableDone after Go, as the XY table does
  EXPECT_EQ(Cmd(1, 4).p2, 0x86A0);  // set point follows the command at once
  EXPECT_FALSE(Done(1));
  EXPECT_FALSE(Done(1));
  EXPECT_TRUE(Done(1));
  const Reply pos = Cmd(1, 5);
  EXPECT_EQ(pos.p1, 0x0001);
  EXPECT_EQ(pos.p2, 0x86A0);
  EXPECT_FALSE(Done(2));  // another axis is untouched

  Cmd(1, 41, 0xFFFF, 0xFE0C);  // MoveRelative -500
  Cmd(1, 50, 1);
  EXPECT_FALSE(Done(1));
  EXPECT_FALSE(Done(1));
  EXPECT_TRUE(Done(1));
  EXPECT_EQ(RunControlCommand(model_, "position 1").back(), "ok 99500");
  Cmd(1, 102);  // ClearMotionFlags: done stays down until the next move ends
  EXPECT_FALSE(Done(1));
}

TEST_F(AxisModel, MoveEndsAfterTimeWhenConfigured) {
  model_.SetMoveDuration(0, 200);
  Cmd(3, 150, 68, 1);
  Cmd(3, 40, 0, 10);
  Cmd(3, 50, 0);
  EXPECT_FALSE(Done(3));
  clock_.Advance(200);
  EXPECT_TRUE(Done(3));
}

TEST_F(AxisModel, ParametersLimitsAndSetPoints) {
  Cmd(1, 150, 5, 0x1170);
  EXPECT_EQ(Cmd(1, 149, 5).p1, 0x1170);
  Cmd(1, 42, 0x0001, 0x0000);  // MaxVelocity raw 65536
  EXPECT_EQ(Cmd(1, 149, 47).p1, 1);
  EXPECT_EQ(Cmd(1, 149, 48).p1, 0);
  Cmd(1, 44, 0x4240, 0x0C28);
  EXPECT_EQ(Cmd(1, 149, 51).p1, 0x4240);
  EXPECT_EQ(Cmd(1, 149, 52).p1, 0x0C28);

  Cmd(1, 111, 0xFFFF);
  Cmd(1, 112, 7);
  EXPECT_EQ(Cmd(1, 63).msg, 0xFFFF);  // Msg carries the set value, not an echo
  EXPECT_EQ(Cmd(1, 64).msg, 7);

  Cmd(1, 21);
  EXPECT_EQ(Cmd(1, 100, 1).p1, 1);
  Cmd(1, 22);
  EXPECT_EQ(Cmd(1, 100, 1).p1, 0);
}

TEST_F(AxisModel, BrakeWriteCarriesIntoTheAddressByte) {
  // Address 1, axis 1, Brake(1, 10, 20) := 1 -> 03 1E 00 01 14 0A 17 15
  Cmd(1, 30 + 256 * 2, 1, 0x140A);
  EXPECT_EQ(model_.Axis(1).registers[15954], 0x0002);
  EXPECT_EQ(Cmd(1, 10, 15954).p1, 0x0002);
  Cmd(1, 30 + 256 * 2, 1, 0x0100);  // value 0, periodic: released
  EXPECT_EQ(Cmd(1, 10, 15954).p1, 0);
}

TEST_F(AxisModel, InputsAndRegistersAreSettable) {
  ASSERT_EQ(RunControlCommand(model_, "inputs 2 0x0201").back(), "ok");
  EXPECT_EQ(Cmd(2, 100).p2, 0x0201);
  ASSERT_EQ(RunControlCommand(model_, "register 2 15661 0xFFFF").back(), "ok");
  EXPECT_EQ(Cmd(2, 10, 15661).p1, 0xFFFF);
  ASSERT_EQ(RunControlCommand(model_, "param 2 46 3").back(), "ok");
  EXPECT_EQ(RunControlCommand(model_, "param 2 46").back(), "ok 3");
  Cmd(2, 80);  // ResetEncoderPosition
  EXPECT_EQ(Cmd(2, 5).p2, 0);
}

}  // namespace
}  // namespace bmc::sim
