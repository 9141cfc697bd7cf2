// POSIX only: what the termios port does on a real line, beyond the bytes on
// the wire: waits that neither signals stretch nor a chopped-up reply turns
// into busy wake-ups, a line given back as it was found, a busy line that
// says who holds it, and a line that goes away and comes back.
#ifndef _WIN32

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "runtime/portmap.h"
#include "runtime/posix/unique_fd.h"
#include "runtime/trace.h"
#include "sim/controller_model.h"
#include "sim/pty_server.h"
#include "support/loopback.h"
#include "transport/linetap.h"
#include "transport/rs232interface.h"

namespace bmc {
namespace {

using posix::UniqueFd;
using Millis = std::chrono::milliseconds;

constexpr int kCom = 6;

// A line with nobody answering at the other end: a pty whose master is
// never read.
struct SilentLine {
  UniqueFd master, slave;
  std::string path;
  SilentLine() {
    int m = -1, s = -1;
    char name[256] = {};
    if (::openpty(&m, &s, name, nullptr, nullptr) != 0) return;
    master.Reset(m);
    slave.Reset(s);  // keeps the line from hanging up when the host closes it
    path = name;
    SetComPortPath(kCom, path);
  }
  ~SilentLine() { SetComPortPath(kCom, ""); }
};

std::atomic<int> g_alarms{0};
// A host's periodic timer (a GUI toolkit's, a profiler's). It gives up after
// twenty seconds, far past the test's bound, so a wait that restarts on every
// signal fails the bound rather than hangs.
void OnAlarm(int) {
  if (++g_alarms >= 400) {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
  }
}

class PeriodicSignal {
 public:
  explicit PeriodicSignal(int everyMs) {
    struct sigaction sa {};
    sa.sa_handler = OnAlarm;  // no SA_RESTART: the wait sees EINTR
    ::sigaction(SIGALRM, &sa, &old_);
    g_alarms = 0;
    itimerval every{{0, everyMs * 1000}, {0, everyMs * 1000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~PeriodicSignal() {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

// A silent device under a host's periodic signal: one exchange, and a rate
// search of five probes, each end when their time-outs say; on a tty and on
// raw TCP to a server that never answers (a listener whose backlog takes
// the connection).
TEST(PosixLine, PeriodicSignalsDoNotStretchTheTimeout) {
  SilentLine line;
  ASSERT_FALSE(line.path.empty());
  UniqueFd listener;
  const uint16_t port = test::ListenOnLoopback(listener);
  ASSERT_NE(0, port);
  const std::string silentServer = "socket://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* what;
    std::string path;
    int32_t timeoutMs;
    std::function<bool(CRS232Interface&)> call;
    long atLeastMs, belowMs;
  };
  auto exchange = [](CRS232Interface& rs) { return rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr); };
  const Case cases[] = {
      {"an exchange", line.path, 500, exchange, 490, 10000},
      {"a rate search", line.path, 100, [](CRS232Interface& rs) { return rs.SetBaudRate(0); }, 490, 10000},
      {"an exchange on raw TCP", silentServer, 500, exchange, 490, 10000},
  };
  for (const Case& c : cases) {
    SetComPortPath(kCom, c.path);
    CRS232Interface rs;
    ASSERT_TRUE(rs.SetPortName("COM" + std::to_string(kCom)));
    rs.SetTimeout(c.timeoutMs);
    PeriodicSignal alarms(50);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.call(rs)) << c.what;
    const auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(g_alarms.load(), 5) << c.what << ": the signals reached the waiting thread";
    EXPECT_GE(took, c.atLeastMs) << c.what;
    EXPECT_LT(took, c.belowMs) << c.what << ": the time-outs hold, signals or not";
  }
}

// Each time the calling thread went to sleep and was woken. Being put aside
// for another thread (an involuntary switch) says nothing about the wait,
// and a busy machine does it at will.
long WakeUps() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// The processor time the calling thread has used: a wait that spins
// instead of sleeping shows here, however busy the machine.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The simulator on a pty, mapped to kCom.
struct ServedLine {
  sim::ControllerModel model;
  sim::PtyServer server{model};
  ServedLine() {
    if (server.Start()) SetComPortPath(kCom, server.LinePath());
  }
  ~ServedLine() { SetComPortPath(kCom, ""); }
};

const std::string kPort = "COM" + std::to_string(kCom);

// Part of a reply and then silence: the wait sleeps in the kernel until the
// time-out, and a reply in many pieces costs a wake-up or two a piece, never
// a thousand polls a second.
TEST(PosixLine, ChoppedRepliesCostAWakeUpAPieceNotAPollAMillisecond) {
  ServedLine line;
  ASSERT_FALSE(line.server.LinePath().empty());
  CRS232Interface rs;
  ASSERT_TRUE(rs.SetPortName(kPort));

  struct Case {
    const char* what;
    sim::Delivery delivery;
    int32_t timeoutMs;
    bool fourBytesOnly;
    bool ok;
    long maxWakeUps;
  };
  const Case cases[] = {
      {"four bytes, then silence", {1, 0, 0}, 1000, true, false, 10},
      {"eight pieces 3 ms apart", {8, 3000, 0}, 1000, false, true, 8 * 2 + 6},
      {"two pieces after a 5 ms adapter latency", {2, 1000, 5000}, 1000, false, true, 2 * 2 + 6},
  };
  for (const Case& c : cases) {
    line.model.SetDelivery(c.delivery);
    line.model.SetResponder(c.fourBytesOnly ? sim::ControllerModel::Responder([](const uint8_t* request) {
      return std::vector<uint8_t>(request, request + 4);
    })
                                            : nullptr);
    rs.SetTimeout(c.timeoutMs);
    const long before = WakeUps();
    const auto cpuBefore = ThreadCpuTime();
    uint16_t msg = 0;
    EXPECT_EQ(rs.SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr), c.ok) << c.what;
    const long woken = WakeUps() - before;
    EXPECT_LE(woken, c.maxWakeUps) << c.what;
    EXPECT_LT(ThreadCpuTime() - cpuBefore, std::chrono::milliseconds(200)) << c.what << ": the wait sleeps";
    if (c.ok) {
      EXPECT_EQ(msg, 0x010E) << c.what;
    }
  }
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && ::cfgetispeed(&a) == ::cfgetispeed(&b) &&
         ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

// A terminal used as a line (brenikctl --device /dev/tty) keeps its echo,
// its canonical mode and its speed: what `stty -g` shows is as before.
TEST(PosixLine, CloseGivesTheLineBackAsItWasFound) {
  SilentLine line;  // a fresh pty: cooked, echo, 38400
  ASSERT_FALSE(line.path.empty());
  termios before{};
  ASSERT_EQ(0, ::tcgetattr(line.slave.Get(), &before));
  {
    CRS232Interface rs;
    ASSERT_TRUE(rs.SetPortName(kPort));
    ASSERT_TRUE(rs.SetBaudRate(19200));
    termios open{};
    ASSERT_EQ(0, ::tcgetattr(line.slave.Get(), &open));
    EXPECT_FALSE(SameSettings(before, open)) << "raw mode at the rate set while open";
    rs.SetTimeout(0);
    rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr);
    rs.Close();
    termios closed{};
    ASSERT_EQ(0, ::tcgetattr(line.slave.Get(), &closed));
    EXPECT_TRUE(SameSettings(before, closed)) << "after Close";
    ASSERT_TRUE(rs.SetPortName(kPort));
  }
  termios destroyed{};
  ASSERT_EQ(0, ::tcgetattr(line.slave.Get(), &destroyed));
  EXPECT_TRUE(SameSettings(before, destroyed)) << "after the transport went away with the port open";
}

// A second opener gets the usual failure, and a reason that says who holds
// the line; the holder's exchanges go on.
TEST(PosixLine, BusyLineSaysWhoHoldsIt) {
  ServedLine line;
  ASSERT_FALSE(line.server.LinePath().empty());
  CRS232Interface first;
  ASSERT_TRUE(first.SetPortName(kPort));
  const std::string who = kPort + " (" + line.server.LinePath() + ")";

  CRS232Interface second;
  EXPECT_FALSE(second.SetPortName(kPort));
  EXPECT_EQ(TakePortFailure(), who + " is already open in this program");

  int result[2];
  ASSERT_EQ(0, ::pipe(result));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CRS232Interface other;
    const bool opened = other.SetPortName(kPort);
    const std::string failure = opened ? "opened" : TakePortFailure();
    (void)!::write(result[1], failure.data(), failure.size());
    ::_exit(0);
  }
  ::close(result[1]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  char text[256] = {};
  (void)!::read(result[0], text, sizeof text - 1);
  ::close(result[0]);
  EXPECT_EQ(std::string(text), who + " is in use by another program");

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(first.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr)) << i;
}

// Another program shares the line and reads it too, with VMIN 0 (as pyserial
// sets it): a read finds nothing once that program took the bytes poll saw.
// The line has not hung up, and once the other program stops, it serves.
TEST(PosixLine, ALineSharedWithAReaderAtVminZeroStaysUp) {
  SilentLine line;
  ASSERT_FALSE(line.path.empty());
  CRS232Interface rs;
  ASSERT_TRUE(rs.SetPortName(kPort));
  termios tio{};
  ASSERT_EQ(0, ::tcgetattr(line.slave.Get(), &tio));
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ASSERT_EQ(0, ::tcsetattr(line.slave.Get(), TCSANOW, &tio));
  ASSERT_EQ(0, ::fcntl(line.slave.Get(), F_SETFL, O_NONBLOCK));
  std::atomic<bool> stop{false};
  std::thread other([&] {
    uint8_t buf[64];
    while (!stop) {
      pollfd p{line.slave.Get(), POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) (void)::read(line.slave.Get(), buf, sizeof buf);
    }
  });
  std::thread noise([&] {
    const uint8_t byte = 0x55;
    while (!stop) {
      (void)::write(line.master.Get(), &byte, 1);
      std::this_thread::sleep_for(Millis(1));
    }
  });
  rs.SetTimeout(100);
  for (int i = 0; i < 30; ++i) rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr);
  stop = true;
  other.join();
  noise.join();

  // The other program is gone: a device answers the echo probe (and only
  // the one sent from here on).
  ASSERT_EQ(0, ::fcntl(line.master.Get(), F_SETFL, O_NONBLOCK));
  for (char buf[256]; ::read(line.master.Get(), buf, sizeof buf) > 0;) {
  }
  std::thread device([&] {
    const std::string request("\x01\x0E\x00\x00\x00\x00\x01\x0E", 8);
    std::string heard;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && heard.find(request) == std::string::npos) {
      pollfd p{line.master.Get(), POLLIN, 0};
      char buf[256];
      if (::poll(&p, 1, 10) > 0) {
        const ssize_t n = ::read(line.master.Get(), buf, sizeof buf);
        if (n > 0) heard.append(buf, static_cast<size_t>(n));
      }
    }
    (void)::write(line.master.Get(), request.data(), request.size());
  });
  rs.SetTimeout(5000);
  uint16_t msg = 0;
  EXPECT_TRUE(rs.SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr)) << TakePortFailure();
  device.join();
  EXPECT_EQ(msg, 0x010E);
}

// The adapter is pulled out mid-exchange and plugged back in; its stable
// name (a /dev/serial/by-id/... link) either dangles meanwhile or goes away
// with it. The exchange in flight fails at once, so do the calls meanwhile,
// and once the device is back the next call works at the rate set before.
TEST(PosixLine, UnpluggedLineFailsAtOnceAndComesBackAtItsRate) {
  for (const bool linkGoes : {false, true}) {
    SCOPED_TRACE(linkGoes ? "the link goes with the device" : "the link dangles");
    sim::ControllerModel model;
    sim::PtyServer server(model);
    ASSERT_TRUE(server.Start());
    const std::string link = ::testing::TempDir() + "bmc-by-id-" + std::to_string(::getpid());
    ::unlink(link.c_str());
    ASSERT_EQ(0, ::symlink(server.LinePath().c_str(), link.c_str()));
    SetComPortPath(kCom, link);

    CRS232Interface rs;
    ASSERT_TRUE(rs.SetPortName(kPort));
    model.SetPresentRate(19200);
    ASSERT_TRUE(rs.SetBaudRate(19200));
    rs.SetTimeout(10000);
    ASSERT_TRUE(rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));

    std::vector<std::string> lines;
    trace::SetSink([&](const std::string& l) {
      if (l.find("failed") != std::string::npos || l.find("again") != std::string::npos) lines.push_back(l);
    });
    model.SetFaultOnce({sim::FaultKind::NoReply});
    const size_t logged = model.LogSize();
    std::thread unplug([&] {
      model.WaitForLog(logged + 1, 4000);  // the request is on its way
      server.Unplug();
      if (linkGoes) ::unlink(link.c_str());
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
    const auto took = std::chrono::steady_clock::now() - start;
    unplug.join();
    EXPECT_LT(took, std::chrono::milliseconds(8000)) << "the exchange in flight ends when the line goes";
    EXPECT_FALSE(rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr)) << "nothing there yet";
    EXPECT_FALSE(rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));

    ASSERT_TRUE(server.Replug());
    ::unlink(link.c_str());
    ASSERT_EQ(0, ::symlink(server.LinePath().c_str(), link.c_str()));
    model.ClearLog();
    uint16_t msg = 0;
    EXPECT_TRUE(rs.SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr)) << "back, with nothing set again";
    EXPECT_EQ(msg, 0x010E);
    const auto log = model.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().lineRate, 19200) << "reopened at the rate that was set";
    EXPECT_EQ(rs.GetBaudRate(), 19200);
    EXPECT_EQ(rs.GetTimeout(), 10000);
    trace::SetSink({});
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("PosixSerialPort::Read() failed: the line has hung up"), std::string::npos)
        << ::testing::PrintToString(lines);
    EXPECT_NE(lines.back().find("opened again"), std::string::npos) << ::testing::PrintToString(lines);

    ::unlink(link.c_str());
    SetComPortPath(kCom, "");
  }
}

}  // namespace
}  // namespace bmc

#endif  // _WIN32
