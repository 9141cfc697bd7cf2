/*
 * Hands raw eight-byte request frames straight to ControllerModel and checks its replies, state
 * and log, with no port or transport between. Frame builds both the requests and the expected
 * replies. The fixture passes a request to HandleFrame with the line rate it is sent at, and gets
 * back an Output holding reply bytes, a delay and a hang-up flag. The ControlProtocol tests drive
 * the same kind of model through text commands, whose last answer line gives the verdict. A model
 * keeps rate, faults, replies and log from one frame to the next, so the order of steps inside a
 * test matters.
 */
#include "sim/controller_model.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sim/control.h"
#include "sim/manual_clock.h"
#include "transport/frame.h"

namespace bmc::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// The address goes into the first byte and the command into the second. A reply's first word fills
// the same two bytes, so an expected reply word of 0x10 is written as address 0, command 0x10.
Bytes Frame(uint16_t address, uint16_t cmd, uint16_t p1 = 0, uint16_t p2 = 0) {
  const frame::Bytes b = frame::EncodeRequest(address, cmd, p1, p2);
  // Copied into a vector so that it compares directly with Output::bytes, whose length changes
  // with the fault.
  return {b.begin(), b.end()};
}

class Model : public ::testing::Test {
 protected:
  // HandleFrame gets a pointer without a length, so f must hold a whole eight-byte frame. The
  // default rate is the one a new or reset model listens at.
  Output Send(const Bytes& f, int32_t rate = 9600) { return model_.HandleFrame(f.data(), rate); }
  // Declared before model_, which takes the clock in its initializer. The start at 500 shows up in
  // the log test's time stamps.
  ManualClock clock_{500};
  ControllerModel model_{clock_};
};

TEST_F(Model, AnswersOnlyAtItsPresentRate) {
  EXPECT_TRUE(Send(Frame(1, 14), 19200).bytes.empty());
  EXPECT_EQ(Send(Frame(1, 14), 9600).bytes, Frame(1, 14));
  model_.SetPresentRate(460800);
  EXPECT_TRUE(Send(Frame(1, 14), 9600).bytes.empty());
  EXPECT_FALSE(Send(Frame(1, 14), 460800).bytes.empty());
}

TEST_F(Model, RateCommandIsAnsweredAtTheOldRateThenMovesTo115200) {
  model_.SetPresentRate(19200);
  EXPECT_EQ(Send(Frame(0, 8, 1032, 2048), 19200).bytes, Frame(0, 8, 1032, 2048));
  // The reply still went out at 19200; the new rate holds from the next frame on.
  EXPECT_EQ(model_.PresentRate(), 115200);
  // Other words under the same code change nothing.
  EXPECT_FALSE(Send(Frame(0, 8, 3, 0), 115200).bytes.empty());
  EXPECT_EQ(model_.PresentRate(), 115200);
}

TEST_F(Model, CorruptRequestIsIgnored) {
  Bytes f = Frame(1, 14);
  // Byte 6 is the first of the two check bytes, so the address, command and parameters stay intact
  // and only the check fails.
  f[6] ^= 1;
  EXPECT_TRUE(Send(f).bytes.empty());
}

TEST_F(Model, RepliesFixedPerAddressOrForAll) {
  EXPECT_EQ(Send(Frame(4, 77, 1, 2)).bytes, Frame(4, 77, 1, 2));  // unknown: its own words
  // Address -1 stands for all addresses. The reply set for address 5 takes precedence there, while
  // address 4 still gets the general one.
  model_.SetReply(-1, 77, {1, 2, 3});
  model_.SetReply(5, 77, {9, 9, 9});
  EXPECT_EQ(Send(Frame(4, 77)).bytes, Frame(0, 1, 2, 3));
  EXPECT_EQ(Send(Frame(5, 77)).bytes, Frame(0, 9, 9, 9));
  model_.Reset();
  EXPECT_EQ(Send(Frame(5, 77)).bytes, Frame(5, 77));
}

TEST_F(Model, FaultsOnceAlwaysAndPerAddress) {
  model_.SetFaultOnce({FaultKind::Short});
  EXPECT_EQ(Send(Frame(1, 14)).bytes.size(), 7u);
  EXPECT_EQ(Send(Frame(1, 14)).bytes.size(), 8u);
  model_.SetFaultOnce({FaultKind::Short}, 2);  // two answered frames pass first
  EXPECT_EQ(Send(Frame(1, 14)).bytes.size(), 8u);
  EXPECT_EQ(Send(Frame(1, 14)).bytes.size(), 8u);
  EXPECT_EQ(Send(Frame(1, 14)).bytes.size(), 7u);
  EXPECT_EQ(Send(Frame(1, 14)).bytes.size(), 8u);

  // Unlike a once fault, an address fault stays: address 7 answers 12 bytes both times, and
  // address 6 is untouched.
  model_.SetAddressFault(7, {FaultKind::Long});
  EXPECT_EQ(Send(Frame(7, 14)).bytes.size(), 12u);
  EXPECT_EQ(Send(Frame(7, 14)).bytes.size(), 12u);
  EXPECT_EQ(Send(Frame(6, 14)).bytes.size(), 8u);

  model_.SetFaultAlways({FaultKind::BadCheck});
  const Bytes bad = Send(Frame(6, 14)).bytes;
  ASSERT_EQ(bad.size(), 8u);
  EXPECT_FALSE(frame::CheckBytesValid(bad.data()));

  // Removes the fault for all frames and the one on address 7 together, so address 7 is the one to
  // ask afterwards.
  model_.ClearFaults();
  EXPECT_EQ(Send(Frame(7, 14)).bytes, Frame(7, 14));

  model_.SetFaultOnce({FaultKind::Late, 250});
  // The model does not wait itself. It returns the whole reply at once and leaves the 250 ms to
  // the caller.
  const Output late = Send(Frame(1, 14));
  EXPECT_EQ(late.delayMs, 250u);
  EXPECT_EQ(late.bytes, Frame(1, 14));
  EXPECT_TRUE(Send(Frame(1, 14, 0, 0)).bytes.size() == 8u);
  model_.SetFaultOnce({FaultKind::HangUp});
  EXPECT_TRUE(Send(Frame(1, 14)).hangUp);
}

// Random faults: the rate holds over many frames, the seed repeats them, the
// counts say what was done, and a set fault still wins over a random one.
TEST_F(Model, RandomFaultsAtARateRepeatableBySeed) {
  // These kinds give replies of 7, 12 and 0 bytes against 8 for a good one, so the size alone
  // tells which fault was applied.
  const std::vector<Fault> kinds = {{FaultKind::Short}, {FaultKind::Long}, {FaultKind::NoReply}};
  auto run = [&](uint32_t seed) {
    // Without the reset, the counts of the previous run would carry over into this one.
    model_.Reset();
    model_.SetRandomFaults(0.05, seed, kinds);
    std::vector<size_t> sizes;
    for (int i = 0; i < 4000; ++i) sizes.push_back(Send(Frame(1, 14)).bytes.size());
    return sizes;
  };
  const std::vector<size_t> first = run(7);
  // Taken before the next run, whose reset clears the counts.
  const FaultStats stats = model_.Stats();
  EXPECT_EQ(first, run(7));
  EXPECT_NE(first, run(8));

  EXPECT_EQ(stats.frames, 4000u);
  const size_t shorts = std::count(first.begin(), first.end(), 7u);
  const size_t longs = std::count(first.begin(), first.end(), 12u);
  const size_t none = std::count(first.begin(), first.end(), 0u);
  EXPECT_EQ(stats.byKind[size_t(FaultKind::Short)], shorts);
  EXPECT_EQ(stats.byKind[size_t(FaultKind::Long)], longs);
  EXPECT_EQ(stats.byKind[size_t(FaultKind::NoReply)], none);
  EXPECT_EQ(stats.byKind[size_t(FaultKind::BadCheck)], 0u);
  EXPECT_EQ(stats.Total(), shorts + longs + none);
  EXPECT_EQ(stats.byKind[size_t(FaultKind::None)], 4000u - stats.Total());
  // 4000 frames at 0.05 give 200, with a standard deviation of about 14, so the bounds lie more
  // than five deviations away.
  EXPECT_GT(stats.Total(), 120u);  // 200 expected
  EXPECT_LT(stats.Total(), 280u);
  // The product is zero as soon as one kind did not occur.
  EXPECT_GT(shorts * longs * none, 0u);

  model_.Reset();
  // At rate 1.0 every frame draws a short reply, so a 12-byte one can only come from the set
  // fault.
  model_.SetRandomFaults(1.0, 1, {{FaultKind::Short}});
  model_.SetFaultOnce({FaultKind::Long});
  EXPECT_EQ(Send(Frame(1, 14)).bytes.size(), 12u);
  EXPECT_EQ(Send(Frame(1, 14)).bytes.size(), 7u);
  model_.ClearFaults();
  EXPECT_EQ(Send(Frame(1, 14)).bytes.size(), 8u);
  EXPECT_EQ(model_.Stats().byKind[size_t(FaultKind::Short)], 1u) << "counts stay when faults are cleared";
}

TEST(ControlProtocol, RandomFaultsAndTheirCounts) {
  ManualClock clock;
  ControllerModel model(clock);
  // In turn: a rate above 1, a rate that is no number, a negative seed, an unknown kind, "none" as
  // a kind, and an empty list.
  for (const char* bad : {"fault random 2", "fault random x", "fault random 0.1 -1",
                          "fault random 0.1 1 short,sideways", "fault random 0.1 1 none", "fault random 0.1 1 ,"})
    EXPECT_EQ(RunControlCommand(model, bad).back().substr(0, 3), "err") << bad;
  EXPECT_EQ(RunControlCommand(model, "fault random").back(), "ok");
  EXPECT_EQ(RunControlCommand(model, "fault random 1 3 badcheck,late:20").back(), "ok");
  const Bytes f = Frame(1, 14);
  for (int i = 0; i < 10; ++i) model.HandleFrame(f.data(), 9600);
  const std::vector<std::string> stats = RunControlCommand(model, "fault stats");
  // One line for the frames, one for each of the seven fault kinds, and the closing ok with the
  // total.
  ASSERT_EQ(stats.size(), 9u);
  EXPECT_EQ(stats[0], "frames 10");
  EXPECT_EQ(stats[1], "noreply 0");
  EXPECT_EQ(stats[5].substr(0, 5), "late ");
  // The offsets skip "badcheck " and "late ". How the ten faults split depends on the seed, but at
  // rate 1 their sum is fixed.
  EXPECT_EQ(std::stoi(stats[4].substr(9)) + std::stoi(stats[5].substr(5)), 10);  // badcheck + late
  EXPECT_EQ(stats[8], "ok 10");
  RunControlCommand(model, "reset");
  EXPECT_EQ(RunControlCommand(model, "fault stats").back(), "ok 0");
}

TEST_F(Model, LogHoldsBothDirectionsWithTimeAndRate) {
  model_.SetPresentRate(19200);
  Send(Frame(1, 14), 9600);
  clock_.Advance(10);
  Send(Frame(1, 14), 19200);
  const auto log = model_.Log();
  // Three entries, not four: the request at 9600 is logged as received, but a model listening at
  // 19200 does not answer it.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(FormatLogEntry(log[0]), "500 rx 9600 01 0E 00 00 00 00 01 0E");
  EXPECT_EQ(FormatLogEntry(log[1]), "510 rx 19200 01 0E 00 00 00 00 01 0E");
  EXPECT_EQ(FormatLogEntry(log[2]), "510 tx 19200 01 0E 00 00 00 00 01 0E");
  const auto parsed = ParseLogEntry(FormatLogEntry(log[2]));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->bytes, log[2].bytes);
  EXPECT_EQ(parsed->dir, LogEntry::Dir::FromDevice);
  EXPECT_EQ(parsed->lineRate, 19200);
}

TEST(FaultNames, RoundTrip) {
  for (const char* name : {"none", "noreply", "short", "long", "badcheck", "late:40", "garbage", "hangup"}) {
    const auto f = ParseFault(name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(FaultName(*f), name);
  }
  // A bare "late" means 1000 ms. Signs, an empty number and a value beyond 32 bits are refused.
  EXPECT_EQ(ParseFault("late")->lateMs, 1000u);
  EXPECT_FALSE(ParseFault("short:5"));
  for (const char* bad : {"late:x", "late:-5", "late:+5", "late:", "late:99999999999"})
    EXPECT_FALSE(ParseFault(bad)) << bad;
  EXPECT_FALSE(ParseFault("broken"));
}

TEST(ControlProtocol, CommandsAndAnswers) {
  ManualClock clock;
  ControllerModel model(clock);
  // The lines run in order on one model, so an answer can depend on earlier lines: "rate" gives
  // 19200 after it was set and 9600 again after "reset".
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {"ping", "ok"},
      {"rate", "ok 9600"},
      {"rate 19200", "ok"},
      {"rate", "ok 19200"},
      {"rate x", "err bad rate"},
      {"fault 7 short", "ok"},
      {"fault once late:20", "ok"},
      {"fault after 2 noreply", "ok"},
      {"fault after -1 noreply", "err bad count"},
      {"fault after 2 sideways", "err bad fault kind"},
      {"fault always none", "ok"},
      {"fault 300 short", "err bad address"},
      {"fault 7 sideways", "err bad fault kind"},
      {"fault clear", "ok"},
      {"reply 149 1 0 5", "ok"},
      {"reply 149 0x10 0xFFFF -1 3", "ok"},
      {"reply 149 1 2", "err usage: reply CMD MSG P1 P2 [ADDR]"},
      {"reply 149 1 2 3 4 5", "err usage: reply CMD MSG P1 P2 [ADDR]"},
      {"fault 1 late:-5", "err bad fault kind"},
      {"reply 149 70000 0 0", "err bad reply word"},
      {"inject AA", "err cannot inject"},
      {"count", "ok 0"},
      {"clear", "ok"},
      {"reset", "ok"},
      {"rate", "ok 9600"},
      {"", "err empty command"},
      {"dance", "err unknown command"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunControlCommand(model, c.line).back(), c.answer) << c.line;

  model.SetPresentRate(9600);
  // Set again because the table's reset dropped it. The word -1 is sent as 0xFFFF, and the last
  // number limits the reply to address 3.
  RunControlCommand(model, "reply 149 0x10 0xFFFF -1 3");
  const Bytes f = Frame(3, 149);
  const Output out = model.HandleFrame(f.data(), 9600);
  EXPECT_EQ(out.bytes, Frame(0, 0x10, 0xFFFF, 0xFFFF));
  const auto log = RunControlCommand(model, "log");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "0 rx 9600 03 95 00 00 00 00 03 95");
  EXPECT_EQ(log[2], "ok");
}

// The controller's own commands keep their state per bus address.
TEST_F(Model, ControllerParametersSaveAndRecover) {
  // Command 150 writes a parameter, 151 saves the set and 254 recovers it: 7 is saved, 9
  // overwrites it, and recovery brings back 7.
  Send(Frame(1, 150, 2, 7));
  Send(Frame(1, 151));
  Send(Frame(1, 150, 2, 9));
  Send(Frame(1, 254));
  EXPECT_EQ(model_.Axis(1).parameters.at(2), 7);
  Send(Frame(2, 150, 3, 4));
  Send(Frame(2, 254));  // nothing saved there: the factory set
  EXPECT_TRUE(model_.Axis(2).parameters.empty());
}

TEST_F(Model, TriggerRecordsEachChannelsSelectedSignal) {
  Send(Frame(1, 150, 54, 3));
  EXPECT_EQ(Send(Frame(1, 12, 5)).bytes, Frame(1, 12, 0, 0)) << "nothing recorded yet";
  Send(Frame(1, 200));
  // A sample is the selected signal times 1000 plus the index: 3 * 1000 + 5 = 3005. With nothing
  // selected the signal counts as 0, so index 1000 reads 1000 below.
  EXPECT_EQ(Send(Frame(1, 12, 5)).bytes, Frame(1, 12, 3005, 0));
  EXPECT_EQ(Send(Frame(1, 11, 1000)).bytes, Frame(1, 11, 1000, 0));
  // Index 1001 lies past the last sample, 1000, and reads as zero.
  EXPECT_EQ(Send(Frame(1, 13, 1001)).bytes, Frame(1, 13, 0, 0));
  EXPECT_EQ(model_.Axis(1).triggers, 1u);
}

TEST_F(Model, OutputsFaultsAndTheTwoWordReads) {
  // Opto outputs follow command 31 at once; differential ones when latched.
  Send(Frame(1, 31, 3, 0));
  // Output 3 is bit 2, so 0xFFFF becomes 0xFFFB.
  EXPECT_EQ(Send(Frame(1, 32)).bytes, Frame(1, 32, 0xFFFB, 0xFFFF));
  Send(Frame(1, 31, 0x105, 0x1E14));
  EXPECT_EQ(Send(Frame(1, 10, 15940)).bytes, Frame(1, 10, 0, 0));
  Send(Frame(1, 16));
  EXPECT_EQ(Send(Frame(1, 10, 15940)).bytes, Frame(1, 10, 0x20, 0));

  model_.Modify(1, [](AxisState& a) {
    a.faults = 0x00010004;
    a.softwareVersion = 0x01020304;
    a.softwareDateTime = -2;
  });
  // Faults come low word first, whereas the version and the date below come high word first.
  EXPECT_EQ(Send(Frame(1, 61)).bytes, Frame(1, 61, 0x0004, 0x0001));
  Send(Frame(1, 23));
  EXPECT_EQ(Send(Frame(1, 61)).bytes, Frame(1, 61, 0, 0));
  EXPECT_EQ(Send(Frame(1, 9)).bytes, Frame(1, 9, 0x0102, 0x0304));
  // The second word 0x200 selects the two-word read: -2 is 0xFFFFFFFE, sent as 0xFFFF and 0xFFFE.
  EXPECT_EQ(Send(Frame(1, 149, 16270, 0x200)).bytes, Frame(1, 149, 0xFFFF, 0xFFFE));
  EXPECT_EQ(Send(Frame(1, 149, 16270, 0)).bytes, Frame(1, 149, 0, 0)) << "an ordinary parameter read";
}

TEST(ControlProtocol, ControllerValues) {
  ControllerModel model;
  // Refused lines follow accepted ones on purpose: the values checked after the loop show that a
  // refused line left the earlier value in place, as with the date -5.
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {"version 1 0x01020304", "ok"},
      {"datetime 1 -5", "ok"},
      {"datetime 1 0x100000000", "err bad value"},
      {"opto 1 0xFFFB 0x7FFF", "ok"},
      {"opto 1", "ok 65531 32767"},
      {"opto 1 5", "err unknown command"},
      {"analog 1 3 1241", "ok"},
      {"analog 1 7 1", "err bad channel"},
      {"faults 2 0x181", "ok"},
      {"faults 2", "ok 385"},
      {"sample 1 2 1000 9", "ok"},
      {"sample 1 2 1000", "ok 9"},
      {"sample 1 2 999", "ok 0"},
      {"sample 1 2 1001 9", "err bad index"},
      {"sample 1 3 0", "err bad channel"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunControlCommand(model, c.line).back(), c.answer) << c.line;
  const AxisState a = model.Axis(1);
  EXPECT_EQ(a.softwareVersion, 0x01020304u);
  EXPECT_EQ(a.softwareDateTime, -5);
  EXPECT_EQ(a.analog[3], 1241);
}

}  // namespace
}  // namespace bmc::sim
