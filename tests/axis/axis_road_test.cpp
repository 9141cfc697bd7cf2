// The axis against the simulator's drive model on a pseudo-terminal, with
// the model at hand: moves that end, inputs that change, state that the
// axis's writes leave behind, and a failure in the middle of a sequence.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <optional>

#include "runtime/portmap.h"
#include "sim/controller_model.h"
#include "sim/pty_server.h"
#include "support/com_helpers.h"

namespace bmc::test {
namespace {

constexpr int kComNumber = 7;

class AxisAgainstModel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.Start()) GTEST_SKIP() << "no pseudo-terminal available";
    ASSERT_TRUE(SetComPortPath(kComNumber, server_.LinePath()));
    sys_ = Create<TolvaControlSystem>("BrenikMotionCtrl.TolvaControlSystem.1");
    ASSERT_EQ(S_OK, sys_->get_NetInterface(net_.put())) << LastError();
    OpenNetInterface(net_.get(), "COM" + std::to_string(kComNumber), 100);
    axis_ = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
    ASSERT_EQ(S_OK, axis_->put_System(sys_.get()));
    ASSERT_EQ(S_OK, axis_->put_Address(1));
    ASSERT_EQ(S_OK, axis_->put_AxisNumber(1));
  }
  void TearDown() override {
    axis_ = Ref<TolAxis>();
    net_ = Ref<TolNetInterface>();
    sys_ = Ref<TolvaControlSystem>();
    server_.Stop();
    SetComPortPath(kComNumber, "");
  }

  uint16_t Param(uint16_t number) {
    const sim::AxisState a = model_.Axis(1);
    auto it = a.parameters.find(number);
    return it == a.parameters.end() ? 0 : it->second;
  }

  sim::ControllerModel model_;
  sim::PtyServer server_{model_};
  Ref<TolvaControlSystem> sys_;
  Ref<TolNetInterface> net_;
  Ref<TolAxis> axis_;
};

TEST_F(AxisAgainstModel, MoveEndsAndDoneRises) {
  ASSERT_EQ(S_OK, axis_->MoveAbsolute(1000, 1)) << LastError();
  ASSERT_EQ(S_OK, axis_->EnableDone(1)) << LastError();
  ASSERT_EQ(S_OK, axis_->Go(1)) << LastError();
  LONG done = 0;
  int polls = 0;
  while (!done && polls < 50) {
    ASSERT_EQ(S_OK, axis_->get_Done(&done)) << LastError();
    ++polls;
  }
  EXPECT_EQ(1, done);
  EXPECT_GT(polls, 1) << "done only once the move has ended";
  LONG position = 0;
  ASSERT_EQ(S_OK, axis_->get_EncoderPosition(&position));
  EXPECT_EQ(1000, position);
}

TEST_F(AxisAgainstModel, WritesLeaveTheirStateOnTheDrive) {
  ASSERT_EQ(S_OK, axis_->NegativeLimitEnable(1, 3, 1));
  EXPECT_EQ(2, Param(45));
  EXPECT_EQ(1, Param(46));
  EXPECT_EQ(1, Param(44));
  ASSERT_EQ(S_OK, axis_->NegativeLimitEnable(0, 9, 9));
  EXPECT_EQ(0, Param(44));
  EXPECT_EQ(2, Param(45)) << "disabling leaves input and sense";

  // The limits read back through the parameters they were written into.
  ASSERT_EQ(S_OK, axis_->put_MaxVelocity(2000.0f));
  FLOAT v = 0;
  ASSERT_EQ(S_OK, axis_->get_MaxVelocity(&v));
  EXPECT_EQ(1999.9998779296875f, v);

  // The brake write goes to address 1 + 1 + 1 and still lands on this axis.
  ULONG brake = 7;
  ASSERT_EQ(S_OK, axis_->put_Brake(0, 0, 0, 1));
  ASSERT_EQ(S_OK, axis_->get_Brake(0, 0, 0, &brake));
  EXPECT_EQ(1u, brake);
  ASSERT_EQ(S_OK, axis_->put_Brake(0, 0, 0, 0));
  ASSERT_EQ(S_OK, axis_->get_Brake(0, 0, 0, &brake));
  EXPECT_EQ(0u, brake);

  model_.SetInputs(1, 0x0301);
  LONG neg = 0, pos = 0, index = 0;
  ASSERT_EQ(S_OK, axis_->get_isNegativeLimit(&neg));
  ASSERT_EQ(S_OK, axis_->get_isPositiveLimit(&pos));
  ASSERT_EQ(S_OK, axis_->get_isIndexPulse(&index));
  EXPECT_EQ(1, neg);
  EXPECT_EQ(1, pos);
  EXPECT_EQ(1, index);
}

TEST_F(AxisAgainstModel, LimitSequenceStopsWhereAWriteGoesUnanswered) {
  // The drive does not answer the write of the sense parameter.
  model_.SetHandler(150, [](sim::ControllerModel&, const sim::Request& r) -> std::optional<sim::Reply> {
    if (r.p1 == 46) return std::nullopt;
    return sim::Reply{r.word0, r.p1, r.p2};
  });
  model_.ClearLog();
  EXPECT_EQ(E_FAIL, axis_->NegativeLimitEnable(1, 1, 0));
  EXPECT_EQ("CTolvaControlSystem: Internal Error(00000031)", LastError());
  std::vector<std::vector<uint8_t>> sent;
  for (const sim::LogEntry& e : model_.Log())
    if (e.dir == sim::LogEntry::Dir::ToDevice) sent.push_back(e.bytes);
  const std::vector<std::vector<uint8_t>> expected = {
      {0x01, 0x96, 0x00, 0x2D, 0x00, 0x00, 0x01, 0xBB},  // 45 := 0
      {0x01, 0x96, 0x00, 0x2E, 0x00, 0x00, 0x01, 0xB8},  // 46 := 0, unanswered; 44 never sent
  };
  EXPECT_EQ(expected, sent);
}

}  // namespace
}  // namespace bmc::test

#endif  // _WIN32
