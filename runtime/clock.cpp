/*
 * Serves one shared clock that counts monotonic milliseconds in 32 bits; the count wraps after
 * about 49.7 days, so callers should compare readings by unsigned subtraction.
 */
#include "runtime/clock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace bmc {
namespace {

class RealClock final : public Clock {
 public:
  uint32_t Ticks() override {
#ifdef _WIN32
    return GetTickCount();
#else
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
#endif
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace bmc
