// The transport on a real line (a pty natively, a Wine COM port on Windows)
// with the simulator at the other end: the bytes on the wire and the rate the
// line really runs at.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/portmap.h"
#endif

#include "support/failure_lines.h"
#include "support/sim_line.h"
#include "transport/frame.h"
#include "transport/rs232interface.h"

namespace bmc {
namespace {

using Frame = std::vector<uint8_t>;

// Builds the expected request with the transport's own encoder. Tests that must pin the layout
// itself spell the bytes out instead.
Frame Req(uint16_t address, uint16_t cmd, uint16_t p1 = 0, uint16_t p2 = 0) {
  const frame::Bytes b = frame::EncodeRequest(address, cmd, p1, p2);
  return {b.begin(), b.end()};
}

// Probes that go unanswered wait out the time-out in real time; keep it short.
constexpr int32_t kShortTimeout = 150;

// A transport with its port open on the simulator's line.
class Wire : public ::testing::Test {
 protected:
  // A skip or a failed assertion here also keeps the test body from running, so the tests may use
  // line and rs without checking them.
  void SetUp() override {
    std::string why;
    line = test::SimLine::Start(&why);
    if (!line) GTEST_SKIP() << why;
    ASSERT_TRUE(rs.SetPortName(line->PortName()));
    rs.SetTimeout(kShortTimeout);
  }
  // Members are destroyed in reverse order, so rs lets go of its port before the simulator's end
  // of the line disappears.
  std::unique_ptr<test::SimLine> line;
  CRS232Interface rs;
};

TEST_F(Wire, EchoGoesOutAndComesBackByteForByte) {
  // The parameters start at 1, so the zeros expected below must have been written by the reply.
  uint16_t msg = 0, p1 = 1, p2 = 1;
  ASSERT_TRUE(rs.SendCommand(1, 14, 0, 0, &msg, &p1, &p2));
  // The first reply word repeats address 1 and command 14 (0x0E).
  EXPECT_EQ(msg, 0x010E);
  EXPECT_EQ(p1, 0);
  EXPECT_EQ(p2, 0);
  // Waits until the log holds both the request and the reply, for at most two seconds, before it
  // is read.
  ASSERT_TRUE(line->WaitForLog(2, 2000));
  const auto log = line->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].bytes, (Frame{0x01, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0E}));
  EXPECT_EQ(log[0].lineRate, 9600);
  EXPECT_EQ(log[1].dir, sim::LogEntry::Dir::FromDevice);
}

// The search probes with command 14 to address 0. At 9600 nobody answers, at 19200 the device
// does; it is told there to switch, and a last probe at 115200 confirms the move. The final word
// of the switch request is the XOR of the three before it: 0008, 0408 and 0800 give 0C00.
TEST_F(Wire, ScanFindsTheDeviceAt19200) {
  ASSERT_TRUE(line->Ok("rate 19200"));
  ASSERT_TRUE(rs.SetBaudRate(0));
  EXPECT_EQ(rs.GetBaudRate(), 115200);
  EXPECT_EQ(line->Command("rate").back(), "ok 115200");

  const Frame probe = Req(0, 14);
  std::vector<std::pair<int32_t, Frame>> sent;
  // Replies are left out, so the list shows at which rate each request really went out.
  for (const auto& e : line->Log())
    if (e.dir == sim::LogEntry::Dir::ToDevice) sent.emplace_back(e.lineRate, e.bytes);
  EXPECT_EQ(
      sent,
      (std::vector<std::pair<int32_t, Frame>>{
          {9600, probe}, {19200, probe}, {19200, {0x00, 0x08, 0x04, 0x08, 0x08, 0x00, 0x0C, 0x00}}, {115200, probe}}));
  // The line really runs at 115200 now: the device answers there.
  EXPECT_TRUE(rs.SendCommand(3, 14, 0, 0, nullptr, nullptr, nullptr));
}

TEST_F(Wire, ScanAt115200StillSwitches) {
  ASSERT_TRUE(line->Ok("rate 115200"));
  ASSERT_TRUE(rs.SetBaudRate(0));
  const auto sent = line->Requests();
  // Three probes, the switch request at index 3 and the confirming probe: the switch is sent
  // although the device already runs at 115200.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3], Req(0, 8, 1032, 2048));
}

TEST_F(Wire, ScanFromTheFastestRateDown) {
  // The device is found at a rate above the target, so here the switch has to bring it down.
  ASSERT_TRUE(line->Ok("rate 921600"));
  ASSERT_TRUE(rs.SetBaudRate(0));
  EXPECT_EQ(line->Command("rate").back(), "ok 115200");
}

// The search does not try 38400, so its five probes go unanswered and no switch request follows.
// Afterwards the line must be back at 9600, not at the last rate probed.
TEST_F(Wire, NoDeviceFailsTheScanAndLeavesTheLineAtTheRecordedRate) {
  ASSERT_TRUE(line->Ok("rate 38400"));
  EXPECT_FALSE(rs.SetBaudRate(0));
  EXPECT_EQ(rs.GetBaudRate(), 9600);
  EXPECT_EQ(line->Requests().size(), 5u);
  // Port and record agree: at 9600 the device is heard again once it is there.
  ASSERT_TRUE(line->Ok("rate 9600"));
  EXPECT_TRUE(rs.SendCommand(0, 14, 0, 0, nullptr, nullptr, nullptr));
}

TEST_F(Wire, FaultAtAnAddressHitsOnlyThatAddress) {
  ASSERT_TRUE(line->Ok("fault 7 short"));
  EXPECT_FALSE(rs.SendCommand(7, 14, 0, 0, nullptr, nullptr, nullptr));
  uint16_t msg = 0;
  // The failed exchange before this one must not spoil it: the reply carries address 6 and command
  // 14.
  EXPECT_TRUE(rs.SendCommand(6, 14, 0, 0, &msg, nullptr, nullptr));
  EXPECT_EQ(msg, 0x060E);
}

TEST_F(Wire, FixedReplyWords) {
  ASSERT_TRUE(line->Ok("reply 149 1 0 5"));
  uint16_t msg = 0, p1 = 0, p2 = 0;
  // The first reply word is 1 here instead of the echoed address and command, and the call still
  // succeeds with the words handed through.
  ASSERT_TRUE(rs.SendCommand(1, 149, 47, 0, &msg, &p1, &p2));
  EXPECT_EQ(msg, 1);
  EXPECT_EQ(p1, 0);
  EXPECT_EQ(p2, 5);
}

using test::FailureLines;
using test::OneLineSaying;

TEST_F(Wire, DestroyingTheTransportClosesItsPort) {
  {
    // The fixture's own transport gives up the port first. This one then takes it and is never
    // closed explicitly, so the open after the block succeeds only if the destructor released it.
    CRS232Interface moved;
    rs.Close();
    ASSERT_TRUE(moved.SetPortName(line->PortName()));
#ifndef _WIN32
    CRS232Interface blocked;
    EXPECT_FALSE(blocked.SetPortName(line->PortName())) << "held while its transport lives";
#endif
  }
  CRS232Interface after;
  EXPECT_TRUE(after.SetPortName(line->PortName()));
  after.SetTimeout(kShortTimeout);
  EXPECT_TRUE(after.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
}

TEST_F(Wire, HungUpLineFailsAtOnceAndTheNextPortNameReopensIt) {
#ifdef _WIN32
  rs.SetTimeout(2000);
#else
  rs.SetTimeout(-1);  // waits only on a line that is still there
#endif
  // Take is called after each failure, so each check looks at the trace of that failure alone.
  FailureLines failures;
  ASSERT_TRUE(line->Ok("fault once hangup"));
  EXPECT_FALSE(rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
#ifndef _WIN32
  auto lines = failures.Take();
  // The request still went out and the hang-up met the wait for its reply, so the read is what
  // fails. The next request already fails at the write.
  EXPECT_TRUE(OneLineSaying(lines, "Read() failed: the line has hung up")) << ::testing::PrintToString(lines);
  EXPECT_FALSE(rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr)) << "a hung-up line takes no request";
  lines = failures.Take();
  EXPECT_TRUE(OneLineSaying(lines, "Write() failed: Input/output error")) << ::testing::PrintToString(lines);
#endif
  rs.SetTimeout(kShortTimeout);
  // The name is the one already set, yet it has to open the port afresh rather than count as no
  // change.
  ASSERT_TRUE(rs.SetPortName(line->PortName()));
  uint16_t msg = 0;
  EXPECT_TRUE(rs.SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr));
  EXPECT_EQ(msg, 0x010E);
}

TEST_F(Wire, PortThatWillNotOpenSaysWhyInTheTrace) {
  FailureLines failures;
  CRS232Interface second;
#ifdef _WIN32
  // Wine lets a second handle open a COM port; an unmapped one will not open.
  EXPECT_FALSE(second.SetPortName("COM9"));
  auto lines = failures.Take();
  EXPECT_TRUE(OneLineSaying(lines, "Open(COM9) failed: ")) << ::testing::PrintToString(lines);
#else
  EXPECT_FALSE(second.SetPortName(line->PortName())) << "the line is ours alone";
  auto lines = failures.Take();
  // One failed open leaves one trace line, which must carry both the port's name and the system's
  // reason.
  ASSERT_EQ(1u, lines.size()) << ::testing::PrintToString(lines);
  EXPECT_NE(std::string::npos, lines[0].find("Open(" + line->PortName() + ")"));
  EXPECT_NE(std::string::npos, lines[0].find("Device or resource busy"));
  struct Case {
    const char* what;
    std::string path;
    const char* reason;
  };
  // An ordinary file can be opened but is no terminal, so it has to be turned down by a check
  // after the open.
  const std::string file = ::testing::TempDir() + "bmc_not_a_port";
  std::ofstream(file) << "x";
  std::vector<Case> cases = {
      {"no such device", "/nonexistent/ttyBMC", "No such file or directory"},
      {"not a serial device", file, "not a serial device"},
  };
  const std::string locked = ::testing::TempDir() + "bmc_locked_port";
  std::ofstream(locked) << "x";
  ::chmod(locked.c_str(), 0);
  // Root may open a file whatever its mode bits say, so the case would not fail there.
  if (::geteuid() != 0) cases.push_back({"permission denied", locked, "Permission denied"});
  for (const Case& c : cases) {
    // COM5 is mapped to one path after another, so the reason has to come through even when the
    // caller knows just the COM name.
    ASSERT_TRUE(SetComPortPath(5, c.path));
    EXPECT_FALSE(second.SetPortName("COM5")) << c.what;
    lines = failures.Take();
    EXPECT_TRUE(OneLineSaying(lines, c.reason)) << c.what << ": " << ::testing::PrintToString(lines);
  }
  ::unlink(file.c_str());
  ::unlink(locked.c_str());
  // The mapping is not part of the fixture and outlives this test, so COM5 is pointed away from
  // the file just deleted.
  SetComPortPath(5, "/dev/ttyS4");
#endif
}

}  // namespace
}  // namespace bmc
