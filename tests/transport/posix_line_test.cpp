// POSIX only: what the termios port does on a real line, beyond the bytes on
// the wire: waits that a host's signals do not stretch.
#ifndef _WIN32

#include <pty.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "runtime/portmap.h"
#include "runtime/posix/unique_fd.h"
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
// a few seconds, so a wait that restarts on every signal ends in the test's
// bound rather than never.
void OnAlarm(int) {
  if (++g_alarms >= 80) {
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

TEST(PosixLine, PeriodicSignalsDoNotStretchTheTimeout) {
  SilentLine line;
  ASSERT_FALSE(line.path.empty());
  CRS232Interface rs;
  ASSERT_TRUE(rs.SetPortName("COM" + std::to_string(kCom)));
  rs.SetTimeout(500);
  PeriodicSignal alarms(50);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
  const auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(g_alarms.load(), 5) << "the signals reached the waiting thread";
  EXPECT_GE(took, 490);
  EXPECT_LT(took, 2000) << "the time-out is 500 ms, signals or not";
}

}  // namespace
}  // namespace bmc

#endif  // _WIN32
