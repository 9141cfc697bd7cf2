/*
 * Serves one shared clock from GetTickCount, whose 32-bit millisecond count wraps after about 49.7
 * days.
 */
#include <windows.h>

#include "runtime/clock.h"

namespace bmc {
namespace {

class RealClock final : public Clock {
 public:
  uint32_t Ticks() override { return GetTickCount(); }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace bmc
