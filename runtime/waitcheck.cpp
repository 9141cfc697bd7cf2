#include "runtime/waitcheck.h"

#include <algorithm>
#include <cerrno>

#include "runtime/clock.h"

namespace bmc {
namespace {

struct ThreadCheck {
  WaitCheck check = nullptr;
  void* context = nullptr;
  uint32_t periodMs = 0;
  bool gaveUp = false;
  bool busy = false;        // a loop of short waits has begun (BusyWaitStep)
  uint32_t askedTicks = 0;  // since when that loop has not asked
};
thread_local ThreadCheck t_check;

bool Ask(ThreadCheck& c) {
  const int saved = errno;
  c.gaveUp = c.check(c.context);
  // The signal that made this ask is answered; a later look at the same
  // wait must not take it for a new one.
  errno = saved == EINTR ? 0 : saved;
  return c.gaveUp;
}

}  // namespace

void SetWaitCheck(WaitCheck check, void* context, uint32_t periodMs) {
  t_check = check ? ThreadCheck{check, context, std::max<uint32_t>(periodMs, 1)} : ThreadCheck{};
}

namespace waitcheck {

bool GiveUp(Clock& clock, uint32_t startTicks) {
  ThreadCheck& c = t_check;
  if (!c.check) return false;
  if (c.gaveUp) return true;
  // A wait that a signal cut short comes here with errno still EINTR (the
  // port returns at once, and reading the clock sets no errno): that is
  // when a host's Ctrl-C has come, so it asks at once. Otherwise only a
  // wait that has lasted its period asks: a check may be dear (the host
  // takes its own lock), and an exchange that has its reply in time needs
  // no say.
  if (errno == EINTR || clock.Ticks() - startTicks >= c.periodMs) return Ask(c);
  return false;
}

void BusyWaitStep() {
  ThreadCheck& c = t_check;
  if (!c.check || c.gaveUp) return;
  const uint32_t now = SystemClock().Ticks();
  if (!c.busy) {
    c.busy = true;
    c.askedTicks = now;
  } else if (now - c.askedTicks >= c.periodMs) {
    c.askedTicks = now;
    Ask(c);
  }
}

bool GaveUp() { return t_check.check && t_check.gaveUp; }

uint32_t Left(uint32_t leftMs, bool unlimited) {
  const ThreadCheck& c = t_check;
  if (!c.check) return leftMs;
  if (c.gaveUp) return 0;
  // A wait without limit wakes once a period to ask. Waits with a limit keep
  // their length: ports take a wait that ends with nothing for one whose
  // time is up, and a signal still cuts them short.
  return unlimited ? std::min(leftMs, c.periodMs) : leftMs;
}

}  // namespace waitcheck
}  // namespace bmc
