// The axis object as a host drives it, with every frame checked on a real
// line to the simulator.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/trace.h"
#include "support/com_helpers.h"
#include "support/sim_line.h"
#include "support/system_on_line.h"
#include "transport/frame.h"

namespace bmc::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A request reduced to what a table can state without the bus address. For address 1, word 0 of
// 0x0196 less 0x0100 leaves command 150, so one expected list reads the same whichever address the
// axis has.
struct Sent {
  uint16_t cmd, p1, p2;  // cmd is word 0 less address * 256
  // Needed by EXPECT_EQ on whole vectors of Sent, which checks the number and order of requests
  // along with their words.
  friend bool operator==(const Sent& a, const Sent& b) { return a.cmd == b.cmd && a.p1 == b.p1 && a.p2 == b.p2; }
};
// Found by GoogleTest through the type's namespace when a comparison fails. Commands print in
// decimal and words in hex, so {150, 45, 0} shows as (150, 0x2d, 0x0); the closing std::dec keeps
// the next element's command decimal, because std::hex stays set on the stream.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "(" << s.cmd << ", 0x" << std::hex << s.p1 << ", 0x" << s.p2 << std::dec << ")";
}

using AxisCall = std::function<HRESULT(TolAxis*)>;

// Each test gets a fresh system on the simulated line and an axis at address 1 with axis number 0.
// Tests script the simulator with text commands, call the axis, and then compare the recorded
// requests.
class AxisOnLine : public SystemOnLine {
 protected:
  void SetUp() override {
    // On false there is nothing to make an axis on, so SetUp ends here and axis_ stays empty.
    if (!StartSystem(150)) return;
    axis_ = NewAxis(1, 0);
    // Empties the request record, so that whatever setting up may have sent cannot appear in a
    // test's expected list.
    ASSERT_TRUE(sim_->Ok("clear"));
  }

  // The requests since the last clear, as command and words, relative to
  // the bus address given.
  std::vector<Sent> SentTo(uint16_t address) {
    // Nothing is filtered by address: a frame meant for another address stays in the list and
    // shows as a command off by a multiple of 256. The brake tests depend on this, since their
    // frames carry a changed address byte.
    std::vector<Sent> out;
    for (const Bytes& b : sim_->Requests()) {
      const frame::Words w = frame::GetWords(b.data());
      // The subtraction is done in unsigned arithmetic and cut back to 16 bits, so a word 0 below
      // address * 256 wraps instead of becoming negative.
      out.push_back(Sent{static_cast<uint16_t>(w.w0 - address * 256u), w.p1, w.p2});
    }
    return out;
  }
  // A failed ASSERT here leaves only this helper, not the test that called it; the test is marked
  // failed but runs on.
  void Clear() { ASSERT_TRUE(sim_->Ok("clear")); }
  // Scripts the simulator's answer to one command: msg is the first reply word, p1 and p2 the two
  // after it. The answer serves repeated requests, as the brake and pair tests rely on when they
  // set it once and read several times.
  void Reply(int cmd, int msg, int p1, int p2) {
    ASSERT_TRUE(sim_->Ok("reply " + std::to_string(cmd) + " " + std::to_string(msg) + " " + std::to_string(p1) + " " +
                         std::to_string(p2)));
  }

  // Axis number 0 makes this axis's brake command 30 + 256 * (0 + 1) = 286, the value the tables
  // below expect.
  Ref<TolAxis> axis_;
};

// ------------------------------------------------------------ on the wire

TEST_F(AxisOnLine, FramesAsTheDeviceSeesThem) {
  // Address and axis number are part of the case because they change the bytes themselves, unlike
  // in the command tables, where one axis is enough.
  struct Case {
    const char* what;
    ULONG address, axisNumber;
    AxisCall call;
    Bytes bytes;
  };
  // The bytes are three big-endian words and a fourth that is their exclusive or. For
  // MoveRelative(100000) the value is 0x000186A0, and 0x0129 ^ 0x0001 ^ 0x86A0 = 0x8788 closes the
  // frame.
  const std::vector<Case> cases = {
      {"Stop on a new axis", 0, 0, [](TolAxis* a) { return a->Stop(); }, {0x00, 0x3C, 0, 0, 0, 0, 0x00, 0x3C}},
      {"MoveRelative(100000)",
       1,
       0,
       [](TolAxis* a) { return a->MoveRelative(100000, 3); },
       {0x01, 0x29, 0x00, 0x01, 0x86, 0xA0, 0x87, 0x88}},
      {"SeekIndex(0, 1000)",
       1,
       0,
       [](TolAxis* a) { return a->SeekIndex(0, 1000); },
       {0x01, 0x46, 0xFF, 0xFF, 0xFC, 0x16, 0x02, 0xAF}},
      // The brake code carries axis number + 1 into the address byte.
      {"Brake(1, 10, 20) := 1 on axis 1",
       1,
       1,
       [](TolAxis* a) { return a->put_Brake(1, 10, 20, 1); },
       {0x03, 0x1E, 0x00, 0x01, 0x14, 0x0A, 0x17, 0x15}},
  };
  for (const Case& c : cases) {
    Clear();
    // Made after Clear and before the call. The comparison below therefore also requires that
    // making an axis and giving it its address and number puts no frame on the line.
    auto axis = NewAxis(c.address, c.axisNumber);
    ASSERT_EQ(S_OK, c.call(axis.get())) << c.what << ": " << LastError();
    // The whole record is compared, so an additional or repeated frame fails the case as surely as
    // a wrong byte.
    EXPECT_EQ(std::vector<Bytes>{c.bytes}, sim_->Requests()) << c.what;
  }
}

TEST_F(AxisOnLine, CommandsAndWords) {
  // sent lists the requests in the order they must go out; an empty list means the call succeeds
  // without using the line, as EnableDone(0) does.
  struct Case {
    const char* what;
    AxisCall call;
    std::vector<Sent> sent;
  };
  // Targets for the getters, which the lambdas capture by reference. Their values are not looked
  // at here; the decoding tests below do that.
  LONG l = 0;
  ULONG u = 0;
  FLOAT f = 0;
  // Jog divides by 1000 toward zero and sends the low 16 bits of the quotient as the first word:
  // -1999 gives -1, sent as 0xFFFF, and 65536000 gives 65536, sent as 0. A backward SeekIndex
  // sends the negated distance less 2, so 0 becomes -2, or 0xFFFF 0xFFFE. MaxVelocity 15 times
  // about 65.536 is 983.04, truncated to 983, or 0x03D7; for 1e9 only the low 32 bits of the
  // product are sent.
  const std::vector<Case> cases = {
      {"Enable get", [&](TolAxis* a) { return a->get_Enable(&u); }, {{100, 1, 0}}},
      {"Enable put 2", [](TolAxis* a) { return a->put_Enable(2); }, {{21, 0, 0}}},
      {"Enable put 0", [](TolAxis* a) { return a->put_Enable(0); }, {{22, 0, 0}}},
      {"Go(7)", [](TolAxis* a) { return a->Go(7); }, {{50, 1, 0}}},
      {"Go(0)", [](TolAxis* a) { return a->Go(0); }, {{50, 0, 0}}},
      {"Stop", [](TolAxis* a) { return a->Stop(); }, {{60, 0, 0}}},
      {"ResetEncoderPosition", [](TolAxis* a) { return a->ResetEncoderPosition(); }, {{80, 0, 0}}},
      {"ClearMotionFlag", [](TolAxis* a) { return a->ClearMotionFlag(); }, {{102, 0, 0}}},
      {"ClearMotionFlags", [](TolAxis* a) { return a->ClearMotionFlags(); }, {{102, 0, 0}}},
      // 32-bit values go high word first; the move mode is not sent.
      {"MoveAbsolute(-1, 5)", [](TolAxis* a) { return a->MoveAbsolute(-1, 5); }, {{40, 0xFFFF, 0xFFFF}}},
      {"MoveRelative(-100000)", [](TolAxis* a) { return a->MoveRelative(-100000, 0); }, {{41, 0xFFFE, 0x7960}}},
      {"SeekLimit(2, 500)", [](TolAxis* a) { return a->SeekLimit(2, 500); }, {{41, 0xFFFF, 0xFE0C}}},
      {"SeekLimit(0, 500)", [](TolAxis* a) { return a->SeekLimit(0, 500); }, {{41, 0xFFFF, 0xFE0C}}},
      {"SeekLimit(1, 500)", [](TolAxis* a) { return a->SeekLimit(1, 500); }, {{41, 0x0000, 0x01F4}}},
      {"SeekIndex(1, 1000)", [](TolAxis* a) { return a->SeekIndex(1, 1000); }, {{70, 0x0000, 0x03E8}}},
      {"SeekIndex(0, 0)", [](TolAxis* a) { return a->SeekIndex(0, 0); }, {{70, 0xFFFF, 0xFFFE}}},
      {"SeekIndex(-1, 0)", [](TolAxis* a) { return a->SeekIndex(-1, 0); }, {{70, 0xFFFF, 0xFFFE}}},
      {"SeekIndex(5, 0)", [](TolAxis* a) { return a->SeekIndex(5, 0); }, {{70, 0, 0}}},
      {"Jog(999)", [](TolAxis* a) { return a->Jog(999); }, {{51, 0, 0}}},
      {"Jog(-999)", [](TolAxis* a) { return a->Jog(-999); }, {{51, 0, 0}}},
      {"Jog(-1000)", [](TolAxis* a) { return a->Jog(-1000); }, {{51, 0xFFFF, 0}}},
      {"Jog(-1999)", [](TolAxis* a) { return a->Jog(-1999); }, {{51, 0xFFFF, 0}}},
      {"Jog(32767999)", [](TolAxis* a) { return a->Jog(32767999); }, {{51, 32767, 0}}},
      {"Jog(32768000)", [](TolAxis* a) { return a->Jog(32768000); }, {{51, 0x8000, 0}}},
      {"Jog(65536000)", [](TolAxis* a) { return a->Jog(65536000); }, {{51, 0, 0}}},
      {"Brake put (1, 300, 0) := 1", [](TolAxis* a) { return a->put_Brake(1, 300, 0, 1); }, {{286, 0, 0x012C}}},
      {"Brake put (0, 10, 20) := 1", [](TolAxis* a) { return a->put_Brake(0, 10, 20, 1); }, {{286, 0, 1}}},
      {"Brake put (1, 10, 20) := 0", [](TolAxis* a) { return a->put_Brake(1, 10, 20, 0); }, {{286, 0, 0x0100}}},
      {"Brake put (0, 10, 20) := 0", [](TolAxis* a) { return a->put_Brake(0, 10, 20, 0); }, {{286, 0, 0}}},
      {"Brake get", [&](TolAxis* a) { return a->get_Brake(1, 2, 3, &u); }, {{10, 15954, 0}}},
      {"Halls", [&](TolAxis* a) { return a->get_Halls(&u); }, {{10, 15621, 0}}},
      {"Parameter get 47", [&](TolAxis* a) { return a->get_Parameter(47, &l); }, {{149, 47, 0}}},
      {"Parameter put 5, 70000", [](TolAxis* a) { return a->put_Parameter(5, 70000); }, {{150, 5, 0x1170}}},
      {"Parameter put 65541, 1", [](TolAxis* a) { return a->put_Parameter(65541, 1); }, {{150, 5, 1}}},
      {"VelocitySetpoint -1", [](TolAxis* a) { return a->put_VelocitySetpoint(-1); }, {{111, 0xFFFF, 0}}},
      {"currentSetpoint 65537", [](TolAxis* a) { return a->put_currentSetpoint(65537); }, {{112, 1, 0}}},
      {"PositionSetpoint", [&](TolAxis* a) { return a->get_PositionSetpoint(&l); }, {{4, 0, 0}}},
      {"EncoderPosition", [&](TolAxis* a) { return a->get_EncoderPosition(&l); }, {{5, 0, 0}}},
      {"Done", [&](TolAxis* a) { return a->get_Done(&l); }, {{100, 0, 0}}},
      {"NearlyDone", [&](TolAxis* a) { return a->get_NearlyDone(&l); }, {{100, 0, 0}}},
      {"isNegativeLimit", [&](TolAxis* a) { return a->get_isNegativeLimit(&l); }, {{100, 0, 0}}},
      {"isPositiveLimit", [&](TolAxis* a) { return a->get_isPositiveLimit(&l); }, {{100, 0, 0}}},
      {"isIndexPulse", [&](TolAxis* a) { return a->get_isIndexPulse(&l); }, {{100, 0, 0}}},
      {"ErrorDescription", [&](TolAxis* a) { return a->get_ErrorDescription(&l, &l); }, {{64, 0, 0}}},
      {"CurrentData", [&](TolAxis* a) { return a->get_CurrentData(&l, &l); }, {{64, 0, 0}}},
      {"VelocityData", [&](TolAxis* a) { return a->get_VelocityData(&l, &l); }, {{63, 0, 0}}},
      // Input and sense before the switch is put in use; input n is n - 1.
      {"NegativeLimitEnable(1, 1, 0)",
       [](TolAxis* a) { return a->NegativeLimitEnable(1, 1, 0); },
       {{150, 45, 0}, {150, 46, 0}, {150, 44, 1}}},
      {"NegativeLimitEnable(1, 0, 7)",
       [](TolAxis* a) { return a->NegativeLimitEnable(1, 0, 7); },
       {{150, 45, 0xFFFF}, {150, 46, 7}, {150, 44, 1}}},
      {"PositiveLimitEnable(5, 3, -1)",
       [](TolAxis* a) { return a->PositiveLimitEnable(5, 3, -1); },
       {{150, 42, 2}, {150, 43, 0xFFFF}, {150, 41, 1}}},
      {"NegativeLimitEnable(0, 4, 1)", [](TolAxis* a) { return a->NegativeLimitEnable(0, 4, 1); }, {{150, 44, 0}}},
      {"PositiveLimitEnable(0, 4, 1)", [](TolAxis* a) { return a->PositiveLimitEnable(0, 4, 1); }, {{150, 41, 0}}},
      {"EnableDone(1)", [](TolAxis* a) { return a->EnableDone(1); }, {{150, 68, 1}}},
      {"EnableDone(0)", [](TolAxis* a) { return a->EnableDone(0); }, {}},
      {"EnableNearlyDone(-3)", [](TolAxis* a) { return a->EnableNearlyDone(-3); }, {{150, 69, 1}}},
      {"EnableNearlyDone(0)", [](TolAxis* a) { return a->EnableNearlyDone(0); }, {}},
      // Limits: value times the single-precision factor, truncated, low 32 bits.
      {"MaxVelocity put 1000", [](TolAxis* a) { return a->put_MaxVelocity(1000.0f); }, {{42, 1, 0}}},
      {"MaxVelocity put 2000", [](TolAxis* a) { return a->put_MaxVelocity(2000.0f); }, {{42, 2, 0}}},
      {"MaxVelocity put 15", [](TolAxis* a) { return a->put_MaxVelocity(15.0f); }, {{42, 0, 0x03D7}}},
      {"MaxVelocity put -1000", [](TolAxis* a) { return a->put_MaxVelocity(-1000.0f); }, {{42, 0xFFFF, 0}}},
      {"MaxVelocity put -15", [](TolAxis* a) { return a->put_MaxVelocity(-15.0f); }, {{42, 0xFFFF, 0xFC29}}},
      {"MaxVelocity put 0.01", [](TolAxis* a) { return a->put_MaxVelocity(0.01f); }, {{42, 0, 0}}},
      {"MaxVelocity put 1e9", [](TolAxis* a) { return a->put_MaxVelocity(1000000000.0f); }, {{42, 0x4240, 0x0C28}}},
      {"MaxVelocity put 1.4e17 (product just inside 64 bits)",
       [](TolAxis* a) { return a->put_MaxVelocity(1.4e17f); },
       {{42, 0xE7CF, 0x0000}}},
      {"MaxAcceleration put 1e6", [](TolAxis* a) { return a->put_MaxAcceleration(1000000.0f); }, {{43, 0, 0xFFFF}}},
      {"MaxJerk put 1e9", [](TolAxis* a) { return a->put_MaxJerk(1000000000.0f); }, {{44, 1, 0}}},
      {"MaxVelocity get", [&](TolAxis* a) { return a->get_MaxVelocity(&f); }, {{149, 47, 0}, {149, 48, 0}}},
      {"MaxAcceleration get", [&](TolAxis* a) { return a->get_MaxAcceleration(&f); }, {{149, 49, 0}, {149, 50, 0}}},
      {"MaxJerk get", [&](TolAxis* a) { return a->get_MaxJerk(&f); }, {{149, 51, 0}, {149, 52, 0}}},
  };
  for (const Case& c : cases) {
    // The cases share one axis and one record, so without this each case would also see the
    // requests of those before it.
    Clear();
    ASSERT_EQ(S_OK, c.call(axis_.get())) << c.what << ": " << LastError();
    EXPECT_EQ(c.sent, SentTo(1)) << c.what;
  }
}

// The axis number acts in two places: it moves the register that Halls reads, 15621 for number 0
// and 15661 for number 2, and it is added into the address byte of a brake write while also being
// sent as the first data word.
TEST_F(AxisOnLine, AxisNumberPicksRegistersAndBrakeAddress) {
  auto axis2 = NewAxis(1, 2);
  ULONG u = 0;
  ASSERT_EQ(S_OK, axis2->get_Halls(&u));
  ASSERT_EQ(S_OK, axis2->put_Brake(0, 0, 0, 1));
  // Number 255 wraps the brake code to 30: byte 0 is the address itself.
  auto axis255 = NewAxis(1, 255);
  ASSERT_EQ(S_OK, axis255->put_Brake(0, 0, 0, 1));
  // For number 2 the command is 30 + 256 * (2 + 1), so address 1 goes out as 4 in byte 0. SentTo
  // takes off only the axis's own address, which leaves 256 * 3 + 30.
  EXPECT_EQ((std::vector<Sent>{{10, 15661, 0}, {256 * 3 + 30, 2, 1}, {30, 255, 1}}), SentTo(1));
}

// The address keeps its low 16 bits, 0x10005 becoming 5, and the axis number its low 8 bits, 260
// becoming 4. Neither cut is an error, and a null system is accepted too.
TEST_F(AxisOnLine, IdentityIsStoredCutAndSendsNothing) {
  ULONG v = 0;
  ASSERT_EQ(S_OK, axis_->put_Address(0x10005));
  ASSERT_EQ(S_OK, axis_->get_Address(&v));
  EXPECT_EQ(5u, v);
  ASSERT_EQ(S_OK, axis_->put_AxisNumber(260));
  ASSERT_EQ(S_OK, axis_->get_AxisNumber(&v));
  EXPECT_EQ(4u, v);
  ASSERT_EQ(S_OK, axis_->put_System(nullptr));
  EXPECT_TRUE(sim_->Requests().empty());
}

// ---------------------------------------------------------------- failures

struct BusMember {
  const char* what;
  // The arguments must make the member use the line. EnableDone(0), for instance, sends nothing
  // and would succeed even with every reply spoiled, so the table calls it with 1.
  AxisCall call;
  uint32_t code;              // the member's own description on a failed exchange
  bool checksAddress = true;  // false: the limit getters report their own code
};

// Every member that talks to the drive, with out-values that must survive a
// failure.
struct Outs {
  // The starting values are neither zero nor a plausible reading, so a member that clears its
  // out-value on failure is caught as well as one that stores a result.
  LONG l1 = 0x5A5A5A5A, l2 = 0x5A5A5A5A;
  ULONG u = 0xA5A5A5A5;
  FLOAT f = 123.25f;
};

// The getters' lambdas write straight into the caller's Outs, which must outlive the returned
// table. Codes are not unique to a member: MaxAcceleration put, MaxJerk put and both seeks share
// theirs with others, so a code alone does not tell which member failed.
std::vector<BusMember> BusMembers(Outs& o) {
  return {
      {"Enable get", [&](TolAxis* a) { return a->get_Enable(&o.u); }, 0x22},
      {"Enable put", [](TolAxis* a) { return a->put_Enable(1); }, 0x23},
      {"Parameter get", [&](TolAxis* a) { return a->get_Parameter(3, &o.l1); }, 0x2D},
      {"Parameter put", [](TolAxis* a) { return a->put_Parameter(3, 1); }, 0x2E},
      {"MaxVelocity get", [&](TolAxis* a) { return a->get_MaxVelocity(&o.f); }, 0x2F, false},
      {"MaxVelocity put", [](TolAxis* a) { return a->put_MaxVelocity(1.0f); }, 0x30},
      {"MaxAcceleration get", [&](TolAxis* a) { return a->get_MaxAcceleration(&o.f); }, 0x35, false},
      {"MaxAcceleration put", [](TolAxis* a) { return a->put_MaxAcceleration(1.0f); }, 0x36},
      {"MaxJerk get", [&](TolAxis* a) { return a->get_MaxJerk(&o.f); }, 0x37, false},
      {"MaxJerk put", [](TolAxis* a) { return a->put_MaxJerk(1.0f); }, 0x36},
      {"Brake get", [&](TolAxis* a) { return a->get_Brake(0, 0, 0, &o.u); }, 0x26},
      {"Brake put", [](TolAxis* a) { return a->put_Brake(0, 0, 0, 1); }, 0x27},
      {"NegativeLimitEnable on", [](TolAxis* a) { return a->NegativeLimitEnable(1, 1, 0); }, 0x31},
      {"NegativeLimitEnable off", [](TolAxis* a) { return a->NegativeLimitEnable(0, 1, 0); }, 0x31},
      {"PositiveLimitEnable on", [](TolAxis* a) { return a->PositiveLimitEnable(1, 1, 0); }, 0x32},
      {"PositiveLimitEnable off", [](TolAxis* a) { return a->PositiveLimitEnable(0, 1, 0); }, 0x32},
      {"PositionSetpoint", [&](TolAxis* a) { return a->get_PositionSetpoint(&o.l1); }, 0x38},
      {"ResetEncoderPosition", [](TolAxis* a) { return a->ResetEncoderPosition(); }, 0x28},
      {"EncoderPosition", [&](TolAxis* a) { return a->get_EncoderPosition(&o.l1); }, 0x39},
      {"Halls", [&](TolAxis* a) { return a->get_Halls(&o.u); }, 0x3A},
      {"ClearMotionFlag", [](TolAxis* a) { return a->ClearMotionFlag(); }, 0x44},
      {"MoveRelative", [](TolAxis* a) { return a->MoveRelative(1, 0); }, 0x2A},
      {"MoveAbsolute", [](TolAxis* a) { return a->MoveAbsolute(1, 0); }, 0x2B},
      {"EnableNearlyDone", [](TolAxis* a) { return a->EnableNearlyDone(1); }, 0x33},
      {"NearlyDone", [&](TolAxis* a) { return a->get_NearlyDone(&o.l1); }, 0x43},
      {"EnableDone", [](TolAxis* a) { return a->EnableDone(1); }, 0x34},
      {"Done", [&](TolAxis* a) { return a->get_Done(&o.l1); }, 0x42},
      {"isNegativeLimit", [&](TolAxis* a) { return a->get_isNegativeLimit(&o.l1); }, 0x44},
      {"isPositiveLimit", [&](TolAxis* a) { return a->get_isPositiveLimit(&o.l1); }, 0x44},
      {"isIndexPulse", [&](TolAxis* a) { return a->get_isIndexPulse(&o.l1); }, 0x44},
      {"Go", [](TolAxis* a) { return a->Go(1); }, 0x24},
      {"Stop", [](TolAxis* a) { return a->Stop(); }, 0x25},
      // A seek whose move failed fails with the move's description.
      {"SeekLimit", [](TolAxis* a) { return a->SeekLimit(1, 10); }, 0x2A},
      {"SeekIndex", [](TolAxis* a) { return a->SeekIndex(1, 10); }, 0x30},
      {"Jog", [](TolAxis* a) { return a->Jog(5000); }, 0x44},
      {"ErrorDescription", [&](TolAxis* a) { return a->get_ErrorDescription(&o.l1, &o.l2); }, 0x444},
      {"ClearMotionFlags", [](TolAxis* a) { return a->ClearMotionFlags(); }, 0x44},
      {"VelocitySetpoint", [](TolAxis* a) { return a->put_VelocitySetpoint(1); }, 0x444},
      {"currentSetpoint", [](TolAxis* a) { return a->put_currentSetpoint(1); }, 0x444},
      {"VelocityData", [&](TolAxis* a) { return a->get_VelocityData(&o.l1, &o.l2); }, 0x444},
      {"CurrentData", [&](TolAxis* a) { return a->get_CurrentData(&o.l1, &o.l2); }, 0x444},
  };
}

// Compares with a newly made Outs instead of repeating the patterns, so the starting values can be
// changed in one place. As callers reuse one Outs for the whole table, a stray write is reported
// for the member that made it and again for those after it; the first name is the one to look at.
void ExpectUntouched(const Outs& o, const char* what) {
  const Outs fresh;
  EXPECT_EQ(fresh.l1, o.l1) << what;
  EXPECT_EQ(fresh.l2, o.l2) << what;
  EXPECT_EQ(fresh.u, o.u) << what;
  EXPECT_EQ(fresh.f, o.f) << what;
}

// With every reply spoiled, a member built on another one must still report its own code: the
// limit switches give 0x31 and 0x32, not the 0x2E of the parameter write beneath them. SeekLimit
// is an exception and passes on MoveRelative's 0x2A.
TEST_F(AxisOnLine, FailedExchangeReportsTheMembersOwnCodeAndWritesNothing) {
  ASSERT_TRUE(sim_->Ok("fault always badcheck"));
  Outs outs;
  for (const BusMember& m : BusMembers(outs)) {
    EXPECT_EQ(E_FAIL, m.call(axis_.get())) << m.what;
    EXPECT_EQ(Internal(m.code), LastError()) << m.what;
    ExpectUntouched(outs, m.what);
  }
}

// Address 0xFFFF can be stored but not used. Most members then fail with 0x07 in place of their
// own code, and the empty record at the end shows that the refusal comes before anything is sent.
TEST_F(AxisOnLine, UnusableAddressFailsEveryBusMemberAndSendsNothing) {
  ASSERT_EQ(S_OK, axis_->put_Address(0xFFFF));
  Outs outs;
  for (const BusMember& m : BusMembers(outs)) {
    EXPECT_EQ(E_FAIL, m.call(axis_.get())) << m.what;
    // The three limit getters replace the address failure with their own code, so for them a bad
    // address cannot be told from a failed exchange by the description.
    EXPECT_EQ(Internal(m.checksAddress ? 0x07 : m.code), LastError()) << m.what;
    ExpectUntouched(outs, m.what);
  }
  // The flag members check the address even when they would send nothing.
  EXPECT_EQ(E_FAIL, axis_->EnableDone(0));
  EXPECT_EQ(Internal(0x07), LastError());
  EXPECT_EQ(E_FAIL, axis_->EnableNearlyDone(0));
  EXPECT_EQ(Internal(0x07), LastError());
  EXPECT_TRUE(sim_->Requests().empty());

  // The address can still be read while it is unusable, and it comes back exactly as it was put.
  ULONG address = 0;
  EXPECT_EQ(S_OK, axis_->get_Address(&address));
  EXPECT_EQ(65535u, address);
  ASSERT_EQ(S_OK, axis_->put_Address(5));
  // A usable address is all the axis needs to work again; the earlier failures leave no lasting
  // state, and this Stop is the first and only request of the test.
  EXPECT_EQ(S_OK, axis_->Stop()) << LastError();
  EXPECT_EQ(1u, sim_->Requests().size());
}

// The address is valid here, so the one thing lacking is the system. That is reported as the
// member's own failure, 0x25 for Stop as in the table above, and not as the address code 0x07.
TEST_F(AxisOnLine, AxisWithoutSystemFailsWithItsOwnCode) {
  auto lone = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
  ASSERT_EQ(S_OK, lone->put_Address(1));
  EXPECT_EQ(E_FAIL, lone->Stop());
  EXPECT_EQ(Internal(0x25), LastError());
  EXPECT_TRUE(sim_->Requests().empty());
  // Nothing was bound to a missing system: once the host sets one, the axis
  // reaches that system's line.
  ASSERT_EQ(S_OK, lone->put_System(sys_.get()));
  EXPECT_EQ(S_OK, lone->Stop()) << LastError();
  // One request, not two: the Stop that failed earlier was not kept back and sent once the system
  // arrived.
  EXPECT_EQ(1u, sim_->Requests().size());
}

TEST_F(AxisOnLine, LimitOutsideSixtyFourBitsFailsBeforeSending) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each entry pairs the call with the code it must report. NaN is listed on its own because it
  // compares false with both bounds, so a check written as "too small or too large" would let it
  // through.
  const std::vector<std::pair<const char*, std::pair<AxisCall, uint32_t>>> cases = {
      {"MaxVelocity +inf", {[=](TolAxis* a) { return a->put_MaxVelocity(inf); }, 0x30}},
      {"MaxVelocity NaN", {[=](TolAxis* a) { return a->put_MaxVelocity(nan); }, 0x30}},
      {"MaxVelocity 1.5e17", {[](TolAxis* a) { return a->put_MaxVelocity(1.5e17f); }, 0x30}},
      {"MaxVelocity -1.5e17", {[](TolAxis* a) { return a->put_MaxVelocity(-1.5e17f); }, 0x30}},
      {"MaxAcceleration -inf", {[=](TolAxis* a) { return a->put_MaxAcceleration(-inf); }, 0x36}},
      {"MaxAcceleration 1e38", {[](TolAxis* a) { return a->put_MaxAcceleration(1e38f); }, 0x36}},
      {"MaxJerk NaN", {[=](TolAxis* a) { return a->put_MaxJerk(nan); }, 0x36}},
      {"MaxJerk 3e38", {[](TolAxis* a) { return a->put_MaxJerk(3e38f); }, 0x36}},
  };
  for (const auto& [what, c] : cases) {
    EXPECT_EQ(E_FAIL, c.first(axis_.get())) << what;
    EXPECT_EQ(Internal(c.second), LastError()) << what;
  }
  EXPECT_TRUE(sim_->Requests().empty());
  // The address check still comes first.
  ASSERT_EQ(S_OK, axis_->put_Address(0xFFFF));
  // Infinity alone would give 0x30, so getting 0x07 shows which of the two checks runs first.
  EXPECT_EQ(E_FAIL, axis_->put_MaxVelocity(inf));
  EXPECT_EQ(Internal(0x07), LastError());
}

TEST_F(AxisOnLine, LimitSequenceStopsAtTheFirstFailedWrite) {
  // The first write of each sequence fails: nothing after it is sent, and
  // the outer member's code replaces the parameter write's.
  ASSERT_TRUE(sim_->Ok("fault once badcheck"));
  EXPECT_EQ(E_FAIL, axis_->PositiveLimitEnable(1, 2, 1));
  EXPECT_EQ(Internal(0x32), LastError());
  // Input 2 is written to 42 as 1. Parameters 43 and 41 would follow, and as just one fault is
  // armed they would succeed and be listed here if the sequence went on. The enabling write to 41
  // comes last, so a sequence cut short never reaches it.
  EXPECT_EQ((std::vector<Sent>{{150, 42, 1}}), SentTo(1));
}

// ---------------------------------------------------------------- decoding

TEST_F(AxisOnLine, ReplyWordsAreWidenedPerMember) {
  // cmd is the request being answered, and msg, p1 and p2 are the reply words in order. Words the
  // member should ignore are often filled with ones, so that reading the wrong word changes the
  // result.
  struct Case {
    const char* what;
    int cmd, msg, p1, p2;
    std::function<LONG(TolAxis*)> read;  // the value the member hands back
    LONG expected;
  };
  // Turns a getter's member pointer into a reader that returns its value. It uses EXPECT because
  // ASSERT cannot stand in a function that returns something; the odd starting value makes a
  // getter that stores nothing fail the comparison as well.
  auto l = [](HRESULT (STDMETHODCALLTYPE TolAxis::*get)(LONG*)) {
    return [get](TolAxis* a) {
      LONG v = 0x5A5A5A5A;
      EXPECT_EQ(S_OK, (a->*get)(&v)) << LastError();
      return v;
    };
  };
  // The unsigned twin. Casting to LONG lets both kinds share one expected column, and the values
  // in the table are small enough not to change.
  auto u = [](HRESULT (STDMETHODCALLTYPE TolAxis::*get)(ULONG*)) {
    return [get](TolAxis* a) {
      ULONG v = 0xA5A5A5A5;
      EXPECT_EQ(S_OK, (a->*get)(&v)) << LastError();
      return static_cast<LONG>(v);
    };
  };
  auto param = [](TolAxis* a) {
    LONG v = 0;
    EXPECT_EQ(S_OK, a->get_Parameter(9, &v)) << LastError();
    return v;
  };
  // Starts at 7 because a brake state is 0 or 1, so a value left unwritten matches neither.
  auto brake = [](TolAxis* a) {
    ULONG v = 7;
    EXPECT_EQ(S_OK, a->get_Brake(0, 0, 0, &v)) << LastError();
    return static_cast<LONG>(v);
  };
  using I = TolAxis;
  // Positions join the second and third reply words into a signed 32-bit value: 0x0001 and 0x86A0
  // make 100000. Halls and Parameter widen a single word without sign, so 0xFFFF is 65535 and not
  // -1. The limit and index flags are single bits of the third word, 0x0100 negative, 0x0200
  // positive and 0x0001 index, while Enable turns any nonzero second word into 1.
  const std::vector<Case> cases = {
      {"EncoderPosition -1", 5, 0, 0xFFFF, 0xFFFF, l(&I::get_EncoderPosition), -1},
      {"EncoderPosition max", 5, 0, 0x7FFF, 0xFFFF, l(&I::get_EncoderPosition), 2147483647},
      {"EncoderPosition 100000", 5, 0, 0x0001, 0x86A0, l(&I::get_EncoderPosition), 100000},
      {"PositionSetpoint -2", 4, 0, 0xFFFF, 0xFFFE, l(&I::get_PositionSetpoint), -2},
      {"PositionSetpoint min", 4, 0, 0x8000, 0x0000, l(&I::get_PositionSetpoint), INT32_MIN},
      {"Halls 0xFFFF", 10, 0, 0xFFFF, 0, u(&I::get_Halls), 65535},
      {"Parameter 0xFFFF", 149, 0, 0xFFFF, 0, param, 65535},
      {"Enable 0x8000", 100, 0, 0x8000, 0, u(&I::get_Enable), 1},
      {"Enable 0", 100, 0, 0, 0xFFFF, u(&I::get_Enable), 0},
      {"Done 0x0101", 100, 0, 0x0101, 0, l(&I::get_Done), 1},
      {"NearlyDone 0x0101", 100, 0, 0x0101, 0, l(&I::get_NearlyDone), 1},
      {"Done 0x00FE", 100, 0, 0x00FE, 0xFFFF, l(&I::get_Done), 0},
      {"NearlyDone 0x00FE", 100, 0, 0x00FE, 0xFFFF, l(&I::get_NearlyDone), 0},
      {"Done 0x0100", 100, 0, 0x0100, 0, l(&I::get_Done), 1},
      {"isPositiveLimit 0x0200", 100, 0xFFFF, 0xFFFF, 0x0200, l(&I::get_isPositiveLimit), 1},
      {"isNegativeLimit 0x0200", 100, 0xFFFF, 0xFFFF, 0x0200, l(&I::get_isNegativeLimit), 0},
      {"isNegativeLimit 0x0100", 100, 0, 0, 0x0100, l(&I::get_isNegativeLimit), 1},
      {"isIndexPulse 0x0001", 100, 0, 0, 0x0001, l(&I::get_isIndexPulse), 1},
      {"isIndexPulse 0xFFFE", 100, 0, 0xFFFF, 0xFFFE, l(&I::get_isIndexPulse), 0},
      {"Brake axis 0, word 0x0001", 10, 0, 0x0001, 0, brake, 1},
      {"Brake axis 0, word 0xFFFE", 10, 0, 0xFFFE, 0, brake, 0},
  };
  for (const Case& c : cases) {
    Reply(c.cmd, c.msg, c.p1, c.p2);
    EXPECT_EQ(c.expected, c.read(axis_.get())) << c.what;
  }
}

// One reply word holds the brakes of several axes, and each axis picks out the bit with its own
// number. Number 35 reads bit 35 - 32 = 3, the same as axis 3, whereas 16 selects a bit that a
// 16-bit word never has.
TEST_F(AxisOnLine, BrakeStateIsTheAxisBit) {
  auto axis3 = NewAxis(1, 3), axis16 = NewAxis(1, 16), axis35 = NewAxis(1, 35);
  // Bit 3 alone, everything but bit 3, and all bits: together they show that axis 3 follows its
  // own bit and no neighbour's.
  for (int word : {0x0008, 0xFFF7, 0xFFFF}) {
    Reply(10, 0, word, 0);
    ULONG on3 = 9, on16 = 9, on35 = 9;
    ASSERT_EQ(S_OK, axis3->get_Brake(0, 0, 0, &on3));
    ASSERT_EQ(S_OK, axis16->get_Brake(0, 0, 0, &on16));
    ASSERT_EQ(S_OK, axis35->get_Brake(0, 0, 0, &on35));
    EXPECT_EQ((word & 0x0008) ? 1u : 0u, on3) << word;
    EXPECT_EQ(0u, on16) << "bits past 15 are never set, word " << word;
    EXPECT_EQ(on3, on35) << "the axis bit is taken modulo 32, word " << word;
  }
}

TEST_F(AxisOnLine, PairsTakeSetFromTheFirstReplyWord) {
  // The first reply word goes to the second out-argument and the second word to the first, so
  // swapping them would go unnoticed with equal values. 0x7777 in the third word must appear in
  // neither.
  Reply(64, 0x8000, 0x0001, 0x7777);
  LONG act = 0, set = 0;
  ASSERT_EQ(S_OK, axis_->get_CurrentData(&act, &set));
  EXPECT_EQ(1, act);
  EXPECT_EQ(-32768, set) << "currents are signed";
  // Sends the same command and gets the same reply as CurrentData but reads the words without
  // sign, so 0x8000 is 32768 here and -32768 above.
  ASSERT_EQ(S_OK, axis_->get_ErrorDescription(&act, &set));
  EXPECT_EQ(1, act);
  EXPECT_EQ(32768, set);

  Reply(64, 0xFFFF, 0xFFFF, 0);
  ASSERT_EQ(S_OK, axis_->get_CurrentData(&act, &set));
  EXPECT_EQ(-1, act);
  EXPECT_EQ(-1, set);

  // Velocities are widened without sign too: 0xFFFF must come back as 65535, where the current
  // pair just gave -1.
  Reply(63, 0x8000, 0xFFFF, 0);
  ASSERT_EQ(S_OK, axis_->get_VelocityData(&act, &set));
  EXPECT_EQ(65535, act);
  EXPECT_EQ(32768, set);
}

// ------------------------------------------------------------------ limits

TEST_F(AxisOnLine, LimitGettersDivideTheRawValue) {
  struct Case {
    const char* what;
    LONG high;  // parameter of the high half
    uint16_t hi, lo;
    HRESULT (STDMETHODCALLTYPE TolAxis::*get)(FLOAT*);
    float expected;
  };
  // The divisor is a single-precision number slightly above 65.536, so raw 65536 reads as
  // 999.99994 and not 1000. For the low word 0x8000 the raw value is 32768, giving 500000; had
  // that word been sign-extended, the result would be negative.
  const std::vector<Case> cases = {
      {"MaxVelocity 65536", 47, 1, 0, &TolAxis::get_MaxVelocity, 999.9999389648438f},
      {"MaxVelocity -65536", 47, 0xFFFF, 0, &TolAxis::get_MaxVelocity, -999.9999389648438f},
      {"MaxVelocity 131072", 47, 2, 0, &TolAxis::get_MaxVelocity, 1999.9998779296875f},
      {"MaxAcceleration 65536", 49, 1, 0, &TolAxis::get_MaxAcceleration, 1000000.0f},
      {"MaxJerk 65536", 51, 1, 0, &TolAxis::get_MaxJerk, 999999936.0f},
      // A low word of 0x8000 or more is not sign-extended into the high one.
      {"MaxAcceleration 0x00008000", 49, 0, 0x8000, &TolAxis::get_MaxAcceleration, 500000.0f},
      {"MaxVelocity 0x0001FFFF", 47, 1, 0xFFFF, &TolAxis::get_MaxVelocity, 1999.984619140625f},
  };
  for (const Case& c : cases) {
    // The simulator keeps what Parameter put writes, for Parameter get.
    ASSERT_EQ(S_OK, axis_->put_Parameter(c.high, c.hi));
    // The low half sits in the parameter after the high one, so 47 pairs with 48, 49 with 50 and
    // 51 with 52.
    ASSERT_EQ(S_OK, axis_->put_Parameter(c.high + 1, c.lo));
    FLOAT got = 0;
    ASSERT_EQ(S_OK, (axis_.get()->*c.get)(&got)) << c.what << ": " << LastError();
    // Compared exactly and without a tolerance, because the last bits show which factor and
    // precision were used.
    EXPECT_EQ(c.expected, got) << c.what;
  }
}

TEST_F(AxisOnLine, LimitGetterWhoseSecondReadFailsHandsNothingBack) {
  // Lets the first exchange through and leaves the second unanswered, so the high half has already
  // been read when the getter fails.
  ASSERT_TRUE(sim_->Ok("fault after 1 noreply"));
  FLOAT v = 7.0f;
  EXPECT_EQ(E_FAIL, axis_->get_MaxVelocity(&v));
  EXPECT_EQ(Internal(0x2F), LastError());
  EXPECT_EQ(7.0f, v);
  // Both reads went out once each; neither the failed read nor the pair is tried again.
  EXPECT_EQ((std::vector<Sent>{{149, 47, 0}, {149, 48, 0}}), SentTo(1));
}

// Raw 65536 reads as 999.99994, and scaling that back gives a little under 65536, which truncation
// makes 65535. Rounding in either direction of the conversion would break this expectation.
TEST_F(AxisOnLine, ReadingAndWritingBackLowersTheRawValueByOne) {
  for (uint16_t hi : {1, 2}) {
    ASSERT_EQ(S_OK, axis_->put_Parameter(47, hi));
    ASSERT_EQ(S_OK, axis_->put_Parameter(48, 0));
    FLOAT v = 0;
    ASSERT_EQ(S_OK, axis_->get_MaxVelocity(&v));
    // Drops the parameter writes and the two reads, leaving just the request that writes the limit
    // back.
    Clear();
    ASSERT_EQ(S_OK, axis_->put_MaxVelocity(v));
    // For hi = 2 the raw value falls from 0x00020000 to 0x0001FFFF: the high word loses one and
    // the low word becomes 0xFFFF, which is why a single formula covers both rounds.
    EXPECT_EQ((std::vector<Sent>{{42, static_cast<uint16_t>(hi - 1), 0xFFFF}}), SentTo(1)) << v;
  }
}

// ------------------------------------------------------------------ traces

// On Windows the objects come from the registered module, whose trace sink a
// test cannot set; the lines go to the debugger output there.
#ifndef _WIN32

class TraceCapture {
 public:
  // Takes over the process's trace sink while the object lives and keeps just the axis's lines, so
  // traces of the system or the network interface do not disturb the lists. Adding 3 skips the " :
  // " separator, and whatever comes before it is dropped.
  TraceCapture() {
    trace::SetSink([this](const std::string& line) {
      const size_t at = line.find(" : CTolAxis::");
      if (at != std::string::npos) lines.push_back(line.substr(at + 3));
    });
  }
  // The sink holds a pointer to this object, so it has to be removed before the object goes; a
  // later trace would otherwise write into a dead vector.
  ~TraceCapture() { trace::SetSink({}); }
  std::vector<std::string> lines;
};

TEST_F(AxisOnLine, TraceLines) {
  LONG a = 0, b = 0;
  struct Case {
    const char* what;
    AxisCall call;
    std::vector<std::string> lines;
  };
  // Lines are compared whole, newline included. Members with an empty list must stay silent, and
  // SeekLimit shows the nesting: the entry and exit of the MoveRelative it calls lie between its
  // own.
  const std::vector<Case> cases = {
      {"Stop", [](TolAxis* x) { return x->Stop(); }, {"CTolAxis::Stop() - entry\n", "CTolAxis::Stop() - exit\n"}},
      {"ErrorDescription",
       [&](TolAxis* x) { return x->get_ErrorDescription(&a, &b); },
       {"CTolAxis::get_ErrorDiscription() - entry\n"}},
      {"VelocityData", [&](TolAxis* x) { return x->get_VelocityData(&a, &b); }, {}},
      {"CurrentData", [&](TolAxis* x) { return x->get_CurrentData(&a, &b); }, {}},
      {"VelocitySetpoint", [](TolAxis* x) { return x->put_VelocitySetpoint(1); }, {}},
      {"currentSetpoint", [](TolAxis* x) { return x->put_currentSetpoint(1); }, {}},
      {"SeekLimit",
       [](TolAxis* x) { return x->SeekLimit(1, 5); },
       {"CTolAxis::SeekLimit() - entry\n", "CTolAxis::MoveRelative() - entry\n", "CTolAxis::MoveRelative() - exit\n",
        "CTolAxis::SeekLimit() - exit\n"}},
  };
  for (const Case& c : cases) {
    // One capture for each case, gone at the end of the round, so lines do not run over into the
    // next case and two captures never compete for the sink.
    TraceCapture capture;
    ASSERT_EQ(S_OK, c.call(axis_.get())) << c.what;
    EXPECT_EQ(c.lines, capture.lines) << c.what;
  }

  // A failure writes only the entry lines.
  ASSERT_TRUE(sim_->Ok("fault once badcheck"));
  TraceCapture capture;
  FLOAT v = 0;
  EXPECT_EQ(E_FAIL, axis_->get_MaxVelocity(&v));
  // The getter reads its halves through get_Parameter, which is why that entry appears inside it.
  // It appears once because the failed first read ends the getter before the second.
  EXPECT_EQ((std::vector<std::string>{"CTolAxis::get_MaxVelocity() - entry\n", "CTolAxis::get_Parameter() - entry\n"}),
            capture.lines);
}

TEST(AxisObject, FinalReleaseTracesAndSendsNothing) {
  auto axis = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
  // Set up after the object is made, so lines written during creation stay out of the comparison.
  TraceCapture capture;
  // Assigning an empty Ref drops the last reference, which destroys the object while the capture
  // is still listening.
  axis = Ref<TolAxis>();
  EXPECT_EQ((std::vector<std::string>{"CTolAxis::FinalRelease() - entry\n", "CTolAxis::FinalRelease() - exit\n"}),
            capture.lines);
}

#endif  // _WIN32

// S_FALSE counts as success to SUCCEEDED, so the two answers have to be compared with the exact
// codes.
TEST(AxisObject, ErrorInfoOnlyForItsOwnInterface) {
  auto axis = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
  Ref<ISupportErrorInfo> info;
  ASSERT_EQ(S_OK, axis->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(info.put())));
  EXPECT_EQ(S_OK, info->InterfaceSupportsErrorInfo(TolAxis::Iid()));
  EXPECT_EQ(S_FALSE, info->InterfaceSupportsErrorInfo(IID_IDispatch));
}

// ---------------------------------------------------------------- dispatch

TEST(AxisDispatch, NamesIgnoreCaseAndAcceptAccessorNames) {
  auto axis = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
  // A property's plain name and its get_ and put_ forms lead to the same number. Hosts may bind by
  // number, so these values must stay fixed even when members are added.
  const std::vector<std::pair<const char*, DISPID>> names = {
      {"Address", 1},
      {"get_Address", 1},
      {"put_Address", 1},
      {"address", 1},
      {"GET_AXISNUMBER", 2},
      {"Parameter", 4},
      {"put_MaxJerk", 7},
      {"Brake", 8},
      {"NegativeLimitEnable", 9},
      {"ResetEncoderPosition", 12},
      {"Jog", 29},
      {"ErrorDescription", 31},
      {"get_ErrorDescription", 31},
      {"ClearMotionFlags", 32},
      {"put_System", 33},
      {"system", 33},
      {"currentSetpoint", 34},
      {"put_CURRENTSETPOINT", 34},
      {"VelocityData", 36},
      {"get_VelocityData", 36},
      {"VelocitySetpoint", 37},
      {"CurrentData", 38},
  };
  for (const auto& [name, id] : names) EXPECT_EQ(id, IdOf(axis.get(), name)) << name;
  // No accessor prefix on methods, no getter for System, nothing at 30 or 35.
  for (const char* unknown : {"get_Stop", "get_System", "put_Done", "Axis", "", "Addres"})
    EXPECT_EQ(DISPID_UNKNOWN, IdOf(axis.get(), unknown)) << unknown;
  for (DISPID unused : {30, 35}) {
    // Empty arguments and both call kinds are passed, so the refusal can come from the number
    // itself and not from asking for the wrong kind of member.
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, axis->Invoke(unused, GUID_NULL, 0x409, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                                  &none, &result, nullptr, nullptr))
        << unused;
  }
}

TEST_F(AxisOnLine, ScriptHostArgumentsAsVBScriptPassesThem) {
  // A script's True is VARIANT_TRUE, which is -1 and not 1. The cases check that it still means
  // on, as in Brake(1, 10, 20), where it gives the same 0x140A as a plain 1 would: 20 in the high
  // byte and 10 in the low.
  VARIANT yes;
  VariantInit(&yes);
  yes.vt = VT_BOOL;
  yes.boolVal = VARIANT_TRUE;
  struct Case {
    const char* what;
    const char* name;
    WORD flags;
    // Arguments in the order the script writes them; for an indexed property put, the new value
    // comes last.
    std::vector<VARIANT> args;
    std::vector<Sent> sent;
  };
  const std::vector<Case> cases = {
      {"Enable = True", "Enable", DISPATCH_PROPERTYPUT, {yes}, {{21, 0, 0}}},
      {"Go -1", "Go", DISPATCH_METHOD, {Long(-1)}, {{50, 1, 0}}},
      {"Go True", "Go", DISPATCH_METHOD, {yes}, {{50, 1, 0}}},
      {"Brake(1, 10, 20) = True",
       "Brake",
       DISPATCH_PROPERTYPUT,
       {Long(1), Long(10), Long(20), yes},
       {{286, 0, 0x140A}}},
      {"Brake(0, 0, 0) = 0", "Brake", DISPATCH_PROPERTYPUT, {Long(0), Long(0), Long(0), Long(0)}, {{286, 0, 0}}},
      {"Parameter(5) = 70000", "Parameter", DISPATCH_PROPERTYPUT, {Long(5), Long(70000)}, {{150, 5, 0x1170}}},
  };
  for (const Case& c : cases) {
    Clear();
    std::string description;
    std::vector<VARIANT> args = c.args;
    HRESULT hr;
    // Call is given its arguments as a braced list, whose length is fixed where it is written, so
    // each count needs its own line. The default reads args[3]: a new case with three arguments
    // needs a branch of its own.
    switch (args.size()) {
      case 1: hr = Call(axis_.get(), c.name, c.flags, {args[0]}, nullptr, &description); break;
      case 2: hr = Call(axis_.get(), c.name, c.flags, {args[0], args[1]}, nullptr, &description); break;
      default: hr = Call(axis_.get(), c.name, c.flags, {args[0], args[1], args[2], args[3]}, nullptr, &description);
    }
    ASSERT_EQ(S_OK, hr) << c.what << ": " << description;
    EXPECT_EQ(c.sent, SentTo(1)) << c.what;
  }
}

TEST_F(AxisOnLine, ScriptHostPutsSystemByReferenceAndGetsPairsBack) {
  auto axis = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
  VARIANT result;
  VariantInit(&result);
  // Set ax.System = sys
  ASSERT_EQ(S_OK, Call(axis.get(), "System", DISPATCH_PROPERTYPUTREF, {Object(sys_.get())}, nullptr));
  ASSERT_EQ(S_OK, Call(axis.get(), "Address", DISPATCH_PROPERTYPUT, {Long(1)}, nullptr));

  // ax.VelocityData v, c
  Reply(63, 0x0102, 0xFFFF, 0);
  // Left empty like undeclared script variables, so the VT_I4 checked below was set by the call
  // and not by the test.
  VARIANT act, set;
  VariantInit(&act);
  VariantInit(&set);
  ASSERT_EQ(S_OK, Call(axis.get(), "VelocityData", DISPATCH_METHOD, {RefTo(&act), RefTo(&set)}, &result));
  EXPECT_EQ(VT_I4, act.vt);
  EXPECT_EQ(65535, act.lVal);
  EXPECT_EQ(VT_I4, set.vt);
  EXPECT_EQ(0x0102, set.lVal);
  EXPECT_EQ((std::vector<Sent>{{63, 0, 0}}), SentTo(1)) << "the system set by reference was used";

  // A failure reaches the host as an exception with the description, and
  // the variables keep what they held.
  ASSERT_TRUE(sim_->Ok("fault once badcheck"));
  std::string description;
  // The accessor name and the combined flags are another form a host may use for the same member,
  // and it takes the two out-arguments in the same way.
  EXPECT_EQ(DISP_E_EXCEPTION, Call(axis.get(), "get_CurrentData", DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                   {RefTo(&act), RefTo(&set)}, &result, &description));
  EXPECT_EQ(Internal(0x444), description);
  // Still the values VelocityData stored, so the failed call neither cleared the variables nor
  // changed them.
  EXPECT_EQ(65535, act.lVal);
  EXPECT_EQ(0x0102, set.lVal);
}

}  // namespace
}  // namespace bmc::test
