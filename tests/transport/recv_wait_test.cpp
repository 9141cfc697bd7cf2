// The reply wait: polls of the queued-byte count against a 32-bit wrapping
// tick count, driven here by a scripted port and a manual clock.
#include <gtest/gtest.h>

#include <memory>

#include "sim/manual_clock.h"
#include "transport/frame.h"
#include "transport/rs232interface.h"
#include "transport/scripted_port.h"

namespace bmc {
namespace {

// Command 14 is answered with the same eight bytes that asked for it, so the request encoder
// builds the expected reply as well. ExchangePurgesWritesWaitsAndReads uses it both ways, for what
// arrives and for what was written.
std::vector<uint8_t> EchoReply(uint16_t address) {
  const frame::Bytes b = frame::EncodeRequest(address, 14, 0, 0);
  return {b.begin(), b.end()};
}

// The port reads the same clock as the transport, and each wait moves that clock by msPerWait, so
// no test sleeps. rs_ owns the port and port_ only looks into it, valid as long as rs_ lives.
class RecvWait : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = std::make_unique<test::ScriptedPort>(clock_);
    port_ = port.get();
    rs_ = std::make_unique<CRS232Interface>(std::move(port), clock_);
    ASSERT_TRUE(rs_->SetPortName("COM1"));
    // Opening the port records calls too; they are dropped so that a test sees its own exchange
    // alone.
    port_->calls.clear();
  }
  bool Echo(uint16_t* msg) { return rs_->SendCommand(1, 14, 0, 0, msg, nullptr, nullptr); }

  sim::ManualClock clock_{1000};
  test::ScriptedPort* port_ = nullptr;
  std::unique_ptr<CRS232Interface> rs_;
};

TEST_F(RecvWait, ExchangePurgesWritesWaitsAndReads) {
  port_->ArriveAtPoll(3, EchoReply(1));
  uint16_t msg = 0, p1 = 7, p2 = 7;
  ASSERT_TRUE(rs_->SendCommand(1, 14, 0, 0, &msg, &p1, &p2));
  EXPECT_EQ(msg, 0x010E);
  EXPECT_EQ(p1, 0);
  EXPECT_EQ(p2, 0);
  // The purges must come before the write: bytes left from an earlier exchange would otherwise be
  // counted towards this reply.
  EXPECT_EQ(port_->calls, (std::vector<std::string>{"purge-rx", "purge-tx", "write", "read"}));
  EXPECT_EQ(port_->written, EchoReply(1));
  EXPECT_EQ(port_->polls, 3);
}

TEST_F(RecvWait, TimeoutZeroPollsExactlyOnce) {
  rs_->SetTimeout(0);
  uint16_t msg = 0x5555;
  EXPECT_FALSE(Echo(&msg));
  EXPECT_EQ(port_->polls, 1);
  EXPECT_EQ(msg, 0x5555);

  // A reply already queued at that one poll is taken.
  port_->polls = 0;
  port_->ArriveAtPoll(1, EchoReply(1));
  EXPECT_TRUE(Echo(&msg));
  EXPECT_EQ(port_->polls, 1);
  EXPECT_EQ(msg, 0x010E);
}

// A port whose wait is its look (a tty or a socket read once poll says so):
// with time-out 0 that one wait is the exchange's one look, and what it took
// off the line is the reply.
TEST_F(RecvWait, TimeoutZeroCountsWhatAWaitingPortTook) {
  port_->takesInput = true;
  rs_->SetTimeout(0);
  port_->ArriveAtPoll(1, EchoReply(1));
  uint16_t msg = 0;
  EXPECT_TRUE(Echo(&msg));
  EXPECT_EQ(port_->waits.size(), 1u);
  EXPECT_EQ(msg, 0x010E);
}

TEST_F(RecvWait, TimeoutMinusOneWaitsWithoutLimit) {
  rs_->SetTimeout(-1);
  port_->msPerWait = 1000;  // far beyond any finite time-out by the end
  // 20000 waits of 1000 ms add up to 20,000,000 ms, over five and a half hours on the manual
  // clock.
  port_->ArriveAtPoll(20000, EchoReply(1));
  uint16_t msg = 0;
  EXPECT_TRUE(Echo(&msg));
  EXPECT_EQ(port_->polls, 20000);
  EXPECT_EQ(msg, 0x010E);
}

TEST_F(RecvWait, HungUpLineFailsAtOnceWhateverTheTimeout) {
  // With no time limit, only the hang-up itself can end this wait.
  rs_->SetTimeout(-1);
  port_->hungUp = true;
  uint16_t msg = 0x5555;
  EXPECT_FALSE(Echo(&msg));
  EXPECT_EQ(port_->polls, 1);
  EXPECT_EQ(port_->waits.size(), 1u) << "no wait after the line said it hung up";
  EXPECT_EQ(msg, 0x5555);
}

TEST_F(RecvWait, ScanFailsWhenTheSwitchGoesUnanswered) {
  rs_->SetTimeout(10);
  port_->ArriveAtPoll(1, EchoReply(0));  // the probe at 9600 is answered, nothing after it
  port_->written.clear();
  EXPECT_FALSE(rs_->SetBaudRate(0));
  const frame::Bytes probe = frame::EncodeRequest(0, 14, 0, 0);
  // Words 0x0408 and 0x0800 go with command 8, the request that moves the device to 115200.
  const frame::Bytes sw = frame::EncodeRequest(0, 8, 0x0408, 0x0800);
  std::vector<uint8_t> expected(probe.begin(), probe.end());
  expected.insert(expected.end(), sw.begin(), sw.end());
  EXPECT_EQ(port_->written, expected) << "nothing is tried at 115200 after the unanswered switch";
  EXPECT_EQ(rs_->GetBaudRate(), 9600);
}

TEST_F(RecvWait, GivesUpAfterTheTimeoutAndPassesTheTimeLeft) {
  rs_->SetTimeout(50);
  port_->msPerWait = 10;
  EXPECT_FALSE(Echo(nullptr));
  EXPECT_EQ(port_->polls, 5);
  // Each wait gets what is left of the 50 ms. After the fifth, 50 ms have passed and there is no
  // sixth poll with nothing left.
  EXPECT_EQ(port_->waits, (std::vector<uint32_t>{50, 40, 30, 20, 10}));
}

// A request that is slow to go out takes nothing from the reply's time.
TEST_F(RecvWait, TheTimeoutStartsWhenTheReplyIsAwaited) {
  rs_->SetTimeout(50);
  port_->msPerWait = 10;
  port_->msPerWrite = 30;
  EXPECT_FALSE(Echo(nullptr));
  EXPECT_EQ(port_->waits, (std::vector<uint32_t>{50, 40, 30, 20, 10}));
}

TEST_F(RecvWait, TickCountWrapDoesNotEndOrStretchTheWait) {
  // Elapsed time has to be an unsigned difference: 20 ms in, the count reads 4, and 4 - 0xFFFFFFF0
  // is 20 in 32 bits.
  clock_.Set(0xFFFFFFF0u);  // wraps 16 ms into the wait
  rs_->SetTimeout(100);
  port_->msPerWait = 10;
  EXPECT_FALSE(Echo(nullptr));
  EXPECT_EQ(port_->polls, 10);

  clock_.Set(0xFFFFFFF0u);
  port_->polls = 0;
  // The eighth poll comes 70 ms in, well past the wrap and with 30 ms left.
  port_->ArriveAtPoll(8, EchoReply(1));
  EXPECT_TRUE(Echo(nullptr));
}

TEST_F(RecvWait, PartialAndCorruptRepliesFailWithoutTouchingTheWords) {
  rs_->SetTimeout(100);
  port_->msPerWait = 10;
  std::vector<uint8_t> seven = EchoReply(1);
  seven.pop_back();
  port_->ArriveAtPoll(1, seven);
  uint16_t msg = 0x1234, p1 = 0x1234, p2 = 0x1234;
  EXPECT_FALSE(rs_->SendCommand(1, 14, 0, 0, &msg, &p1, &p2));

  std::vector<uint8_t> corrupt = EchoReply(1);
  // All eight bytes arrive this time, so the failure comes from the check and not from the
  // time-out.
  corrupt[7] ^= 0x01;
  port_->polls = 0;
  port_->ArriveAtPoll(1, corrupt);
  EXPECT_FALSE(rs_->SendCommand(1, 14, 0, 0, &msg, &p1, &p2));
  EXPECT_EQ(msg, 0x1234);
  EXPECT_EQ(p1, 0x1234);
  EXPECT_EQ(p2, 0x1234);
}

TEST_F(RecvWait, FailedWriteEndsTheExchangeAtOnce) {
  port_->writeOk = false;
  EXPECT_FALSE(Echo(nullptr));
  EXPECT_EQ(port_->polls, 0);
}

}  // namespace
}  // namespace bmc
