// The monotonic clock in milliseconds, for deadlines that a change of the
// wall clock must not stretch or cut short.
#pragma once

#include <time.h>

#include <cstdint>

namespace brenikctl {

// Milliseconds on the monotonic clock since some fixed point.
inline int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace brenikctl
