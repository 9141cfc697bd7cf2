#include <windows.h>

#include "runtime/clock.h"
#include "runtime/immortal.h"

namespace bmc {
namespace {

class RealClock final : public Clock {
 public:
  uint32_t Ticks() override { return GetTickCount(); }
};

}  // namespace

// A host's globals may still make exchanges on their way out.
Clock& SystemClock() {
  static Immortal<RealClock> clock;
  return clock.get();
}

}  // namespace bmc
