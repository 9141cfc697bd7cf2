// A tick count that only moves when told to, for deterministic tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/clock.h"

namespace bmc::sim {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint32_t start = 0) : ticks_(start) {}
  uint32_t Ticks() override { return ticks_.load(); }
  void Set(uint32_t ticks) { ticks_.store(ticks); }
  void Advance(uint32_t ms) { ticks_.fetch_add(ms); }

 private:
  std::atomic<uint32_t> ticks_;
};

}  // namespace bmc::sim
