// Port, names and rates of the serial transport, against the in-process
// simulator (deterministic: waits move a manual clock).
#include "transport/rs232interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/trace.h"
#include "sim/controller_model.h"
#include "sim/inprocess_port.h"
#include "sim/manual_clock.h"
#include "transport/frame.h"
#include "transport/linetap.h"
#include "transport/portsettings.h"
#include "transport/serialport.h"

namespace bmc {
namespace {

using sim::FaultKind;
using Frame = std::vector<uint8_t>;

// Builds the bytes a request is expected to have on the wire. The encoder's own byte type is
// copied into a plain vector so that it compares directly with logged and tapped frames.
Frame Req(uint16_t address, uint16_t cmd, uint16_t p1 = 0, uint16_t p2 = 0) {
  const frame::Bytes b = frame::EncodeRequest(address, cmd, p1, p2);
  return {b.begin(), b.end()};
}

// One request as the simulated device's side logged it, with the line rate it went out at.
// Equality covers both, so a right frame sent at a wrong rate fails a comparison.
struct Sent {
  int32_t rate;
  Frame bytes;
  bool operator==(const Sent& o) const { return rate == o.rate && bytes == o.bytes; }
};
// Lets a failed comparison print its frames readably. The log entry needs a first field that Sent
// does not carry, so 0 stands there.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  sim::LogEntry e{0, sim::LogEntry::Dir::ToDevice, s.rate, s.bytes};
  return os << sim::FormatLogEntry(e);
}

// One manual clock drives the model, the port and the transport, so a 5000 ms time-out passes
// without real waiting. The members are declared in the order they depend on each other: rs_ comes
// last and is destroyed first, while the model and the clock its port refers to still exist.
class Rs232 : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void Make() {
    rs_.reset();
    auto port = std::make_unique<sim::InProcessPort>(model_, &clock_);
    // The raw pointer is taken before the port is moved into the transport, which owns it from
    // then on. It is good only as long as this rs_ lives, so both are replaced together.
    port_ = port.get();
    rs_ = std::make_unique<CRS232Interface>(std::move(port), clock_);
  }
  // Keeps just the frames sent towards the device, in the order of the log, so a test can state a
  // whole scan as one list. Replies are left out.
  std::vector<Sent> Requests() {
    std::vector<Sent> out;
    for (const auto& e : model_.Log())
      if (e.dir == sim::LogEntry::Dir::ToDevice) out.push_back({e.lineRate, e.bytes});
    return out;
  }

  sim::ManualClock clock_;
  sim::ControllerModel model_{clock_};
  sim::InProcessPort* port_ = nullptr;
  std::unique_ptr<CRS232Interface> rs_;
};

TEST_F(Rs232, NewTransportDefaults) {
  EXPECT_EQ(rs_->GetPortName(), std::nullopt);
  EXPECT_EQ(rs_->GetTypeName(), std::nullopt);
  EXPECT_EQ(rs_->GetBaudRate(), 9600);
  EXPECT_EQ(rs_->GetTimeout(), 5000);
  EXPECT_FALSE(rs_->IsOpen());
  rs_->Close();  // nothing open: nothing happens
  EXPECT_EQ(port_->OpenCount(), 0);

  EXPECT_TRUE(rs_->SetTypeName("RS232"));
  EXPECT_EQ(rs_->GetTypeName(), "RS232");
  // 0 and -1 are stored as given and read back unchanged; they are legal time-outs, for a single
  // look and for a wait without limit.
  for (int32_t t : {0, -1, 250}) {
    EXPECT_TRUE(rs_->SetTimeout(t));
    EXPECT_EQ(rs_->GetTimeout(), t);
  }
}

// The name must be the upper-case letters COM and one digit from 1 to 9, with nothing before or
// after. The byte 0xB1 is the digit 1 (0x31) with its top bit set, so a check that drops that bit
// or mishandles negative chars would let it through.
TEST(Rs232PortName, OnlyComOneToNineAreAccepted) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"COM1", true},        {"COM5", true},     {"COM9", true},  {"COM0", false},  {"COM10", false},
      {"COM12", false},      {"COM", false},     {"com1", false}, {"Com1", false},  {"COM:", false},
      {"/dev/ttyS0", false}, {"COM\xB1", false}, {"", false},     {" COM1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CRS232Interface::IsValidPortName(c.name), c.ok) << c.name;
}

TEST_F(Rs232, SetPortNameOpensAt9600AndReopensOnTheSameName) {
  ASSERT_TRUE(rs_->SetPortName("COM3"));
  EXPECT_EQ(rs_->GetPortName(), "COM3");
  EXPECT_EQ(port_->OpenedName(), "COM3");
  EXPECT_EQ(port_->LastSettings(), "baud=9600 parity=N data=8 stop=1");

  ASSERT_TRUE(rs_->SetBaudRate(19200));
  EXPECT_EQ(port_->LineRate(), 19200);
  // Naming the port that is already open is not a no-op: it opens a second time, and the 19200 set
  // above is gone from both the line and the recorded rate.
  ASSERT_TRUE(rs_->SetPortName("COM3"));
  EXPECT_EQ(port_->OpenCount(), 2);
  EXPECT_EQ(port_->LineRate(), 9600);
  EXPECT_EQ(rs_->GetBaudRate(), 9600);
}

TEST_F(Rs232, RefusedNameKeepsTheOpenPortButDropsTheName) {
  ASSERT_TRUE(rs_->SetPortName("COM2"));
  // The open count stays at 1 and the port stays open, so a name is judged before the port is
  // touched. Callers cannot take a missing name to mean a closed port.
  EXPECT_FALSE(rs_->SetPortName("COM10"));
  EXPECT_TRUE(rs_->IsOpen());
  EXPECT_EQ(rs_->GetPortName(), std::nullopt);
  EXPECT_EQ(port_->OpenCount(), 1);
}

// Opening can fail at three points: the open itself, the queues and the line settings. Each is
// refused in turn, and the refusal is lifted before the next so that one cause is tested at a
// time.
TEST_F(Rs232, OpenFailuresLeaveThePortClosed) {
  port_->RefuseOpen(true);
  EXPECT_FALSE(rs_->SetPortName("COM1"));
  EXPECT_FALSE(rs_->IsOpen());
  port_->RefuseOpen(false);

  port_->RefuseQueues(true);
  EXPECT_FALSE(rs_->SetPortName("COM1"));
  EXPECT_FALSE(rs_->IsOpen());
  port_->RefuseQueues(false);

  // A port that cannot be configured is closed again, not left at an
  // unknown rate.
  port_->RefuseSettings(true);
  EXPECT_FALSE(rs_->SetPortName("COM1"));
  EXPECT_FALSE(rs_->IsOpen());
  EXPECT_EQ(rs_->GetBaudRate(), 9600);
}

TEST_F(Rs232, SetBaudRateWithAListedRate) {
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  // With the port refusing any settings, a success for 9600 can come only from the comparison with
  // the current rate, not from a harmless second configuration.
  port_->RefuseSettings(true);
  EXPECT_TRUE(rs_->SetBaudRate(9600));    // already current: the port is not touched
  EXPECT_FALSE(rs_->SetBaudRate(19200));  // refused by the port: nothing recorded
  EXPECT_EQ(rs_->GetBaudRate(), 9600);
  port_->RefuseSettings(false);

  // The port accepts settings again here, so this refusal comes from the transport: 38400 is not
  // one of its listed rates.
  EXPECT_FALSE(rs_->SetBaudRate(38400));
  EXPECT_EQ(rs_->GetBaudRate(), 9600);

  ASSERT_TRUE(rs_->SetBaudRate(460800));
  EXPECT_EQ(port_->LastSettings(), "baud=460800 parity=N data=8 stop=1");
  EXPECT_EQ(rs_->GetBaudRate(), 460800);
  EXPECT_TRUE(Requests().empty());  // the host side only: nothing is sent
}

TEST_F(Rs232, SetBaudRateOnAClosedPortRecordsNothing) {
  EXPECT_FALSE(rs_->SetBaudRate(115200));
  // A rate asked for while closed is not kept for a later open; the default still stands.
  EXPECT_EQ(rs_->GetBaudRate(), 9600);
  EXPECT_FALSE(rs_->TestBaudRate(9600));
  EXPECT_FALSE(rs_->SetBaudRate(0));
}

TEST_F(Rs232, ScanFindsTheDeviceAt19200AndMovesBothTo115200) {
  model_.SetPresentRate(19200);
  std::vector<std::string> trace;
  // The sink holds a reference to the local vector, so it has to be taken out again before the
  // test returns.
  trace::SetSink([&](const std::string& line) { trace.push_back(line); });
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  ASSERT_TRUE(rs_->SetBaudRate(0));
  trace::SetSink({});

  EXPECT_EQ(rs_->GetBaudRate(), 115200);
  EXPECT_EQ(port_->LineRate(), 115200);
  EXPECT_EQ(model_.PresentRate(), 115200);
  const Frame probe = Req(0, 14);
  // The probe gets no answer at 9600 and one at 19200, where the switch is sent; the last probe
  // confirms the device at 115200. The switch carries its words high byte first, and its check
  // bytes are the exclusive-or of alternate bytes: 00^04^08 gives 0C, and 08^08^00 gives 00.
  EXPECT_EQ(
      Requests(),
      (std::vector<Sent>{
          {9600, probe}, {19200, probe}, {19200, {0x00, 0x08, 0x04, 0x08, 0x08, 0x00, 0x0C, 0x00}}, {115200, probe}}));
  // Two probes are answered, at 19200 and at 115200, yet the line is traced once, for the search
  // and not for the confirmation.
  int found = 0;
  for (const auto& l : trace)
    if (l.find(" : CRS232Interface::ScanBaudRate() - Controller found\n") != std::string::npos) ++found;
  EXPECT_EQ(found, 1);
}

TEST_F(Rs232, ScanSwitchesEvenADeviceAlreadyAt115200) {
  model_.SetPresentRate(115200);
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  ASSERT_TRUE(rs_->SetBaudRate(0));
  const Frame probe = Req(0, 14);
  // 1032 and 2048 are 0x0408 and 0x0800, the same switch as in the other scans. It goes out
  // although the device is already at the target rate, and the probe after it is still needed for
  // success.
  EXPECT_EQ(Requests(),
            (std::vector<Sent>{
                {9600, probe}, {19200, probe}, {115200, probe}, {115200, Req(0, 8, 1032, 2048)}, {115200, probe}}));
}

TEST_F(Rs232, ScanBringsAFastDeviceDownTo115200) {
  // The search has to go on past 115200 to find this device, and then bring it down: the rate
  // where a device is found is not kept.
  model_.SetPresentRate(921600);
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  ASSERT_TRUE(rs_->SetBaudRate(0));
  EXPECT_EQ(rs_->GetBaudRate(), 115200);
  EXPECT_EQ(model_.PresentRate(), 115200);
}

TEST_F(Rs232, FailedScanPutsThePortBackAtTheRecordedRate) {
  model_.SetPresentRate(38400);  // a rate the table does not hold: never found
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  // A rate other than the default tells the two outcomes apart: a port put back at the recorded
  // rate ends at 19200, one merely reset would end at 9600.
  ASSERT_TRUE(rs_->SetBaudRate(19200));
  const uint32_t before = clock_.Ticks();
  EXPECT_FALSE(rs_->SetBaudRate(0));
  // One probe for each rate tried and no switch, since nothing answered.
  EXPECT_EQ(Requests().size(), 5u);
  EXPECT_EQ(clock_.Ticks() - before, 5u * 5000u);  // each probe waits the full time-out
  EXPECT_EQ(rs_->GetBaudRate(), 19200);
  EXPECT_EQ(port_->LineRate(), 19200);
}

TEST_F(Rs232, ScanFailsWhenTheDeviceDoesNotFollowTheSwitch) {
  model_.SetPresentRate(19200);
  model_.SetReply(-1, 8, {});  // a fixed reply: the device answers but stays at 19200
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  EXPECT_FALSE(rs_->SetBaudRate(0));
  // The port returns to the rate recorded before the scan, not to the 19200 where the device
  // answered. The device is thus out of reach at the end, unlike when the port itself refuses
  // 115200.
  EXPECT_EQ(rs_->GetBaudRate(), 9600);
  EXPECT_EQ(port_->LineRate(), 9600);
}

TEST_F(Rs232, ScanSkipsARateThePortRefuses) {
  model_.SetPresentRate(115200);
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  // A refused rate costs that one probe and does not end the search.
  port_->RefuseRate(19200);
  ASSERT_TRUE(rs_->SetBaudRate(0));
  EXPECT_EQ(Requests(),
            (std::vector<Sent>{
                {9600, Req(0, 14)}, {115200, Req(0, 14)}, {115200, Req(0, 8, 0x0408, 0x0800)}, {115200, Req(0, 14)}}))
      << "nothing is sent at the refused rate";
  EXPECT_EQ(rs_->GetBaudRate(), 115200);
}

// Switching first would strand the controller at a rate the line cannot
// reach: the line stays where the controller answered, and it still answers.
TEST_F(Rs232, ScanThatCannotTake115200LeavesTheControllerWhereItWasFound) {
  model_.SetPresentRate(19200);
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  port_->RefuseRate(115200);
  EXPECT_FALSE(rs_->SetBaudRate(0));
  EXPECT_EQ(Requests(), (std::vector<Sent>{{9600, Req(0, 14)}, {19200, Req(0, 14)}})) << "no switch is sent";
  // The scan reports failure and still records a new rate, 19200 in place of 9600. A false result
  // therefore does not mean that the rate is unchanged.
  EXPECT_EQ(rs_->GetBaudRate(), 19200);
  EXPECT_EQ(port_->LineRate(), 19200);
  EXPECT_EQ(model_.PresentRate(), 19200);
  uint16_t msg = 0;
  EXPECT_TRUE(rs_->SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr));
  EXPECT_EQ(msg, 0x010E);
}

TEST_F(Rs232, LateReplyAfterTheNextPurgeIsTakenAsTheNextReply) {
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  model_.SetFaultOnce({FaultKind::Late, 6000});  // after the 5000 ms time-out
  uint16_t msg = 0;
  // This exchange gives up at 5000 ms with the reply due at 6000. The next one purges at 5000,
  // when there is nothing to discard yet, and is still waiting when the old reply comes in.
  EXPECT_FALSE(rs_->SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr));
  // Address 2 is silenced so that the one reply able to arrive is the one owed to address 1.
  model_.SetAddressFault(2, {FaultKind::NoReply});
  EXPECT_TRUE(rs_->SendCommand(2, 14, 0, 0, &msg, nullptr, nullptr));
  EXPECT_EQ(msg, 0x010E) << "the reply to the earlier request, as no request and reply are matched";
}

// What each fault on the line does to one exchange, and that the next
// exchange starts clean.
TEST_F(Rs232, FaultyRepliesFailOneExchangeOnly) {
  // A reply that is too long passes because its first eight bytes are a whole frame; the purge
  // before the next exchange clears the rest. The 6000 ms case stands last for a reason: its reply
  // is still on the way when the loop ends, and a silent case after it could take that reply as
  // its own.
  const struct {
    sim::Fault fault;
    bool ok;
  } cases[] = {
      {{FaultKind::NoReply}, false},    {{FaultKind::Short}, false},   {{FaultKind::Long}, true},
      {{FaultKind::BadCheck}, false},   {{FaultKind::Garbage}, false}, {{FaultKind::Late, 4000}, true},
      {{FaultKind::Late, 6000}, false},
  };
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  for (const auto& c : cases) {
    model_.SetFaultOnce(c.fault);
    // A value no reply here carries, so that a failed exchange is seen to leave the caller's word
    // alone.
    uint16_t msg = 0xBEEF;
    EXPECT_EQ(rs_->SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr), c.ok) << sim::FaultName(c.fault);
    EXPECT_EQ(msg, c.ok ? 0x010E : 0xBEEF) << sim::FaultName(c.fault);
    // After the 6000 ms fault this passes because address 2 answers at once, before the stale
    // reply is due.
    EXPECT_TRUE(rs_->SendCommand(2, 14, 0, 0, &msg, nullptr, nullptr)) << sim::FaultName(c.fault);
    EXPECT_EQ(msg, 0x020E) << sim::FaultName(c.fault);
  }
}

// The port's reason, beside the failure itself: what came of the reply,
// naming the address the request went to (the byte on the wire) and the
// time-out it had.
TEST_F(Rs232, FailedRepliesSayWhatCame) {
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  rs_->SetTimeout(300);
  struct Case {
    FaultKind fault;
    uint16_t address, cmd;
    std::string says;
  };
  // In the fourth case the command is wider than a byte: 0x1FF has its ninth bit set, which falls
  // into the address byte, so 0x0200 with 0x01FF gives 0x03FF and the request goes to address 3.
  // The last case shows that a good exchange leaves no reason behind.
  const Case cases[] = {
      {FaultKind::NoReply, 1, 14, "no reply from address 1 within 300 ms"},
      {FaultKind::Short, 1, 14, "7 of 8 bytes from address 1 within 300 ms"},
      {FaultKind::BadCheck, 1, 14, "check bytes wrong in the reply from address 1"},
      {FaultKind::NoReply, 2, 0x1FF, "no reply from address 3 within 300 ms"},
      {FaultKind::None, 1, 14, ""},
  };
  for (const Case& c : cases) {
    model_.SetFaultOnce({c.fault});
    EXPECT_EQ(rs_->SendCommand(c.address, c.cmd, 0, 0, nullptr, nullptr, nullptr), c.fault == FaultKind::None)
        << c.says;
    EXPECT_EQ(TakePortFailure(), c.says);
  }
  // Recv on its own names the address of the last request sent.
  uint8_t frame[8] = {5, 14, 0, 0, 0, 0};
  model_.SetFaultOnce({FaultKind::NoReply});
  ASSERT_TRUE(rs_->Send(frame));
  EXPECT_FALSE(rs_->Recv(frame));
  EXPECT_EQ(TakePortFailure(), "no reply from address 5 within 300 ms");
}

// However an adapter chops a reply up, it is taken the moment its eighth
// byte is in (the manual clock jumps from piece to piece), and the time-out
// counts from the start of the exchange.
TEST_F(Rs232, ChoppedReplyIsTakenWhenItsLastPieceArrives) {
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  struct Case {
    sim::Delivery delivery;
    int32_t timeoutMs;
    bool ok;
    uint32_t tookMs;  // on the manual clock
  };
  // The last piece is due after the latency and one gap fewer than there are pieces: 3000 + 3 *
  // 2000 us is 9 ms. The time-out is an exclusive bound: that reply fails with 9 ms allowed, and
  // one due at 16 ms fails with 16 but passes with 17.
  const Case cases[] = {
      {{1, 0, 0}, 5000, true, 0},     {{8, 1000, 0}, 5000, true, 7},  {{4, 2000, 3000}, 5000, true, 9},
      {{4, 2000, 3000}, 9, false, 9}, {{2, 0, 16000}, 16, false, 16}, {{2, 0, 16000}, 17, true, 16},
      {{3, 500, 0}, 5000, true, 1},
  };
  for (const Case& c : cases) {
    const sim::Delivery& d = c.delivery;
    SCOPED_TRACE(std::to_string(d.pieces) + " pieces, " + std::to_string(d.gapUs) + " us apart, latency " +
                 std::to_string(d.latencyUs) + " us, time-out " + std::to_string(c.timeoutMs) + " ms");
    model_.SetDelivery(d);
    rs_->SetTimeout(c.timeoutMs);
    // The clock runs on from case to case, so the time is taken as a difference.
    const uint32_t before = clock_.Ticks();
    uint16_t msg = 0;
    EXPECT_EQ(rs_->SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr), c.ok);
    EXPECT_EQ(clock_.Ticks() - before, c.tookMs);
    if (c.ok) {
      EXPECT_EQ(msg, 0x010E);
    }
  }
}

// Every request as written and every reply as read, a corrupt one too, with
// the port, the line's rate and a time that never runs backwards.
TEST_F(Rs232, FrameTapSeesEveryFrameBothWays) {
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  std::vector<TappedFrame> frames;
  SetFrameTap([&](const TappedFrame& f) { frames.push_back(f); });
  EXPECT_TRUE(rs_->SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
  model_.SetFaultOnce({FaultKind::BadCheck});
  EXPECT_FALSE(rs_->SendCommand(2, 14, 0, 0, nullptr, nullptr, nullptr));
  model_.SetFaultOnce({FaultKind::NoReply});
  EXPECT_FALSE(rs_->SendCommand(3, 14, 0, 0, nullptr, nullptr, nullptr));
  // The tap is removed before one more good exchange; the frame count below would be off if that
  // exchange still reached it.
  SetFrameTap({});
  EXPECT_TRUE(rs_->SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));

  Frame badReply = Req(2, 14);
  // The corrupted reply is the good one with the lowest bit of its last check byte flipped, 0E to
  // 0F. The request to address 3 has no partner in the list because nothing came back.
  badReply[7] ^= 0x01;
  const std::vector<std::pair<bool, Frame>> expected = {
      {true, Req(1, 14)}, {false, Req(1, 14)}, {true, Req(2, 14)}, {false, badReply}, {true, Req(3, 14)}};
  ASSERT_EQ(frames.size(), expected.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].toDevice, expected[i].first) << i;
    EXPECT_EQ(Frame(frames[i].bytes.begin(), frames[i].bytes.end()), expected[i].second) << i;
    EXPECT_EQ(frames[i].port, "COM1");
    EXPECT_EQ(frames[i].lineRate, 9600);
    if (i > 0) {
      EXPECT_GE(frames[i].microseconds, frames[i - 1].microseconds);
    }
  }
}

TEST_F(Rs232, HungUpLineFailsUntilReopened) {
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  model_.SetFaultOnce({FaultKind::HangUp});
  EXPECT_FALSE(rs_->SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
  // No fault is set for this second exchange: the hang-up lasts until the port is opened again,
  // even under the same name.
  EXPECT_FALSE(rs_->SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  EXPECT_TRUE(rs_->SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
}

TEST_F(Rs232, TraceShowsOnlyTheEntryLineOnFailure) {
  ASSERT_TRUE(rs_->SetPortName("COM1"));
  std::vector<std::string> lines;
  // The text up to the first separator is cut off, leaving the message to compare exactly. A
  // failed exchange is recognised by an entry line with no exit line after it.
  trace::SetSink([&](const std::string& line) {
    if (line.find("SendCommand") != std::string::npos) lines.push_back(line.substr(line.find(" : ") + 3));
  });
  EXPECT_TRUE(rs_->SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
  model_.SetFaultOnce({FaultKind::NoReply});
  EXPECT_FALSE(rs_->SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
  trace::SetSink({});
  EXPECT_EQ(lines, (std::vector<std::string>{"CRS232Interface::SendCommand() - entry\n",
                                             "CRS232Interface::SendCommand() - exit\n",
                                             "CRS232Interface::SendCommand() - entry\n"}));
}

TEST(Rs232Threads, ExchangesFromSeveralThreadsDoNotInterleave) {
  sim::ControllerModel model;  // system clock: real, immediate replies
  auto port = std::make_unique<sim::InProcessPort>(model);
  CRS232Interface rs(std::move(port));
  ASSERT_TRUE(rs.SetPortName("COM1"));
  std::atomic<int> bad{0};
  // The address and the counter come back in the reply, so a thread that got another's answer
  // would see it: address 1 expects 0x0163 and address 2 expects 0x0263. The atomic counter
  // collects mismatches from the three threads.
  auto worker = [&](uint16_t address) {
    for (int i = 0; i < 300; ++i) {
      uint16_t msg = 0, p1 = 0;
      if (!rs.SendCommand(address, 99, static_cast<uint16_t>(i), 0, &msg, &p1, nullptr) ||
          msg != frame::Word0(address, 99) || p1 != i)
        ++bad;
    }
  };
  std::thread a(worker, 1), b(worker, 2), c(worker, 3);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(bad.load(), 0);
}

// What a thread notes about its port is its own and goes with it. Threads
// end with a failure noted while another thread keeps taking and filling
// small blocks, so that storage released too early at a thread's end is
// reused and overwritten before anything there is looked at again.
TEST(Rs232Threads, ThreadsEndingWithAPortFailureNotedLeaveTheHeapWhole) {
  // More than 300 characters, too long for a string to hold inside itself, so keeping it as a
  // string takes heap storage.
  const std::string sentence = "COM9 (/dev/" + std::string(300, 'x') + ") is in use by another program";
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      std::vector<std::unique_ptr<unsigned char[]>> blocks;
      // The sizes run from 8 to 64 bytes in steps of 4, to match many small blocks a finished
      // thread may have given back. The 0xEE fill makes any later use of such a block show.
      for (size_t size = 8; size <= 64; size += 4) {
        blocks.emplace_back(new unsigned char[size]);
        std::fill_n(blocks.back().get(), size, 0xEE);
      }
    }
  });
  for (int round = 0; round < 200; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        linetap::SetPortFailure(sentence);
        EXPECT_EQ(TakePortFailure(), sentence);
        // Noted a second time because the check above took the first one; the thread must end with
        // a failure still held.
        linetap::SetPortFailure(sentence);
      });
    for (std::thread& t : threads) t.join();
  }
  // Has to come before the join, as the churning thread loops until it sees this.
  done = true;
  churn.join();
  EXPECT_EQ(TakePortFailure(), "") << "another thread's failure is not this one's";
}

// A sentence beyond the room kept for one is cut between characters, never
// inside one: hosts decode it as UTF-8.
TEST(Rs232Threads, AnOverlongPortFailureIsCutBetweenCharacters) {
  const std::string omega = "\xCE\xA9";
  // Each character after the padding takes two bytes, so the two paddings put the character
  // boundaries at even and at odd offsets. A cut at a fixed byte count would split a character in
  // one of the two runs.
  for (size_t pad : {0, 1}) {
    std::string sentence = std::string(pad, 'x');
    while (sentence.size() < 20000) sentence += omega;
    linetap::SetPortFailure(sentence);
    const std::string kept = TakePortFailure();
    // The kept part must be long enough to be useful, and the next check requires it to be an
    // unaltered beginning of the sentence.
    ASSERT_GT(kept.size(), 4096u) << pad;
    EXPECT_EQ(kept, sentence.substr(0, kept.size())) << pad;
    EXPECT_EQ(0u, (kept.size() - pad) % 2) << pad << ": the last character is whole";
  }
}

TEST(PortSettings, Text) {
  EXPECT_EQ(PortSettingsText(9600), "baud=9600 parity=N data=8 stop=1");
  EXPECT_EQ(PortSettingsText(460800), "baud=460800 parity=N data=8 stop=1");
}

}  // namespace
}  // namespace bmc
