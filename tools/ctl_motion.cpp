#include "ctl_motion.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ctl.h"
#include "ctl_line.h"
#include "sim_process.h"

namespace brenikctl {
namespace {

// For the signal handler: plain flags only.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_moving = 0;
bool g_honouring = false;
std::function<void()> g_lastWords;

struct Started {
  bmc::Ref<TolAxis> axis;
  std::string name;
};
std::vector<Started>& Axes() {
  static std::vector<Started> axes;
  return axes;
}

void OnSignal(int sig) {
  // With axes moving the program stops them first, outside the handler:
  // the library is not to be called from here.
  if (g_moving && !g_signal) {
    g_signal = sig;
    return;
  }
  SimProcess::CleanUpForSignal();
  signal(sig, SIG_DFL);
  raise(sig);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

// A trace line that the library writes where no exchange is under way and
// before a frame goes out: an axis member's entry, a point of the table
// reached.
bool SafePoint(const std::string& line) {
  return (line.find("CTolAxis::") != std::string::npos && line.find(" - entry") != std::string::npos) ||
         line.find("CTolXYTable::DoMove(") != std::string::npos;
}

void SleepMs(int64_t ms) {
  if (ms <= 0) return;
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  nanosleep(&t, nullptr);  // a signal cuts it short, and the caller looks at it
}

}  // namespace

void Motions::Install() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

void Motions::Started(bmc::Ref<TolAxis> axis, const std::string& name) {
  for (const auto& a : Axes())
    if (a.axis.get() == axis.get()) return;
  static TraceTap::Listening watch = TraceTap::Listen([](const std::string& line) {
    if (g_signal && SafePoint(line)) HonourSignal();
  });
  Axes().push_back({std::move(axis), name});
  g_moving = 1;
}

std::string Motions::StopAll() {
  std::string said;
  for (const auto& a : Axes()) {
    const HRESULT hr = a.axis->Stop();
    const std::string why = FAILED(hr) ? bmc::TakeErrorDescription().value_or("no answer") : "";
    said += (said.empty() ? "" : ", ") + a.name + (FAILED(hr) ? " (failed: " + why + ")" : "");
  }
  return said.empty() ? "nothing was moving" : "sent Stop to " + said;
}

void Motions::WaitDone(TolAxis* axis, const std::string& name, int32_t waitMs, int32_t pollMs) {
  const int64_t deadline = NowMs() + waitMs;
  for (;;) {
    HonourSignal();
    LONG done = 0;
    Check(axis->get_Done(&done), name + " Done");
    if (done) return;
    const int64_t now = NowMs();
    if (now >= deadline) {
      throw Failure(name + ": move not done after " + std::to_string(waitMs) + " ms; " + StopAll());
    }
    SleepMs(std::min<int64_t>(pollMs, deadline - now));
  }
}

void Motions::HonourSignal() {
  const int sig = g_signal;
  if (!sig || g_honouring) return;
  g_honouring = true;
  PrintError(std::string("interrupted by ") + SignalName(sig) + "; " + StopAll());
  if (g_lastWords) g_lastWords();
  std::fflush(stdout);
  SimProcess::CleanUpForSignal();
  _exit(128 + sig);
}

void Motions::SetLastWords(std::function<void()> lastWords) { g_lastWords = std::move(lastWords); }

}  // namespace brenikctl
