#include "runtime/waitcheck.h"

#include <algorithm>

#include "runtime/clock.h"

namespace bmc {
namespace {

struct ThreadCheck {
  WaitCheck check = nullptr;
  void* context = nullptr;
  uint32_t periodMs = 0;
  bool gaveUp = false;
  bool busy = false;       // a loop of short waits has begun (BusyWaitStep)
  uint32_t askedTicks = 0; // since when that loop has not asked
};
thread_local ThreadCheck t_check;

}  // namespace

void SetWaitCheck(WaitCheck check, void* context, uint32_t periodMs) {
  t_check = check ? ThreadCheck{check, context, std::max<uint32_t>(periodMs, 1)} : ThreadCheck{};
}

namespace waitcheck {

bool GiveUp(Clock& clock, uint32_t startTicks) {
  ThreadCheck& c = t_check;
  if (!c.check) return false;
  // Short waits never ask: a check may be dear (the host takes its own lock),
  // and an exchange that has its reply in time needs no say.
  if (!c.gaveUp && clock.Ticks() - startTicks >= c.periodMs) c.gaveUp = c.check(c.context);
  return c.gaveUp;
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
    c.gaveUp = c.check(c.context);
  }
}

uint32_t Cap(uint32_t leftMs) {
  const ThreadCheck& c = t_check;
  if (!c.check) return leftMs;
  return c.gaveUp ? 0 : std::min(leftMs, c.periodMs);
}

}  // namespace waitcheck
}  // namespace bmc
