// POSIX only: the pty server's own behaviour beyond what the wire tests show.
#ifndef _WIN32

#include "sim/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/portmap.h"
#include "runtime/posix/unique_fd.h"
#include "transport/rs232interface.h"

namespace bmc::sim {
namespace {

using posix::UniqueFd;

// Reads until a line ending in "\n" arrives or the deadline passes.
std::string ReadLine(int fd, int deadlineMs) {
  std::string got;
  while (got.empty() || got.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, deadlineMs) <= 0) break;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    got += c;
  }
  return got;
}

UniqueFd OpenRaw(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY));
  termios tio{};
  ::tcgetattr(fd.Get(), &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd.Get(), TCSANOW, &tio);
  return fd;
}

TEST(PtyServer, ControlPtySpeaksTheLineProtocol) {
  ControllerModel model;
  PtyServer::Options options;
  options.control = true;
  PtyServer server(model, options);
  ASSERT_TRUE(server.Start());
  ASSERT_FALSE(server.ControlPath().empty());
  UniqueFd control = OpenRaw(server.ControlPath());
  ASSERT_TRUE(control.Valid());
  const std::string cmd = "rate 19200\nrate\n";
  ASSERT_EQ(::write(control.Get(), cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  EXPECT_EQ(ReadLine(control.Get(), 2000), "ok\n");
  EXPECT_EQ(ReadLine(control.Get(), 2000), "ok 19200\n");
  EXPECT_EQ(model.PresentRate(), 19200);
}

// A served line mapped to COM9 for the test's transports.
class ServedLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(SetComPortPath(9, server.LinePath()));
  }
  void TearDown() override { SetComPortPath(9, ""); }

  ControllerModel model;
  PtyServer server{model};
};

TEST_F(ServedLine, SeesTheRateTheHostSet) {
  {
    CRS232Interface rs;
    ASSERT_TRUE(rs.SetPortName("COM9"));
    EXPECT_EQ(server.LineRate(), 9600);
    ASSERT_TRUE(rs.SetBaudRate(460800));
    EXPECT_EQ(server.LineRate(), 460800);
    ASSERT_TRUE(rs.SetBaudRate(921600));
    EXPECT_EQ(server.LineRate(), 921600);
  }
}

TEST_F(ServedLine, TheLineIsExclusive) {
  {
    CRS232Interface first, second;
    ASSERT_TRUE(first.SetPortName("COM9"));
    EXPECT_FALSE(second.SetPortName("COM9"));
    first.Close();
    EXPECT_TRUE(second.SetPortName("COM9"));
  }
}

TEST_F(ServedLine, UnsolicitedBytesAreDroppedByTheNextExchange) {
  {
    auto port = MakeSystemSerialPort();
    SerialPort* line = port.get();
    CRS232Interface rs(std::move(port));
    ASSERT_TRUE(rs.SetPortName("COM9"));
    ASSERT_TRUE(server.InjectUnsolicited({0xDE, 0xAD, 0xBE}));
    // The stray bytes must be waiting at the host before the exchange starts,
    // or the purge has nothing to drop.
    const uint32_t deadline = SystemClock().Ticks() + 2000;
    while (line->QueuedBytes() < 3 && static_cast<int32_t>(deadline - SystemClock().Ticks()) > 0)
      line->WaitForInput(line->QueuedBytes(), 10);
    ASSERT_EQ(3u, line->QueuedBytes());
    uint16_t msg = 0;
    EXPECT_TRUE(rs.SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr));
    EXPECT_EQ(msg, 0x010E);
  }
}

TEST_F(ServedLine, HangUpFailsTheHostUntilItReopens) {
  {
    CRS232Interface rs;
    rs.SetTimeout(200);
    ASSERT_TRUE(rs.SetPortName("COM9"));
    model.SetFaultOnce({FaultKind::HangUp});
    EXPECT_FALSE(rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
    ASSERT_TRUE(rs.SetPortName("COM9"));
    EXPECT_TRUE(rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
  }
}

// With wire timing an exchange takes at least both frames' time on the line
// (80 bits each way at 9600 baud: 16.7 ms); several exchanges in a row queue
// up behind each other, and the answers stay right.
TEST(PtyServerWireTiming, ExchangesTakeTheirTimeOnTheLine) {
  ControllerModel model;
  PtyServer::Options options;
  options.wireTiming = true;
  PtyServer server(model, options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(SetComPortPath(9, server.LinePath()));
  {
    CRS232Interface rs;
    rs.SetTimeout(2000);
    ASSERT_TRUE(rs.SetPortName("COM9"));
    const auto start = std::chrono::steady_clock::now();
    constexpr int kExchanges = 5;
    for (int i = 0; i < kExchanges; ++i) {
      uint16_t msg = 0;
      ASSERT_TRUE(rs.SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr));
      EXPECT_EQ(msg, 0x010E);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::microseconds(kExchanges * 2 * 80 * 1'000'000LL / 9600));
  }
  const PtyServer::Turnaround t = server.TurnaroundSoFar();
  EXPECT_EQ(t.replies, 5u);
  EXPECT_GE(t.totalNs, 0);
  SetComPortPath(9, "");
}

}  // namespace
}  // namespace bmc::sim

#endif  // _WIN32
