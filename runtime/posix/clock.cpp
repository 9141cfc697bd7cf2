#include <time.h>

#include "runtime/clock.h"
#include "runtime/immortal.h"

namespace bmc {
namespace {

// Monotonic milliseconds, wrapping at 2^32 like the Windows tick count.
class RealClock final : public Clock {
 public:
  uint32_t Ticks() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
  }
};

}  // namespace

// A host's globals may still make exchanges on their way out.
Clock& SystemClock() {
  static Immortal<RealClock> clock;
  return clock.get();
}

}  // namespace bmc
