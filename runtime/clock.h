// Millisecond tick count, 32-bit and wrapping like GetTickCount.
#pragma once

#include <cstdint>

namespace bmc {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t Ticks() = 0;
};

// GetTickCount on Windows, CLOCK_MONOTONIC in milliseconds on POSIX.
Clock& SystemClock();

}  // namespace bmc
