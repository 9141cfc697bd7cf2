// Millisecond tick count, 32-bit and wrapping like GetTickCount, and the
// deadline that every wait of an exchange runs against.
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

// The calling thread's wait check (runtime/waitcheck.h), as deadlines ask it.
namespace waitcheck {
// True: every wait of the thread ends now. The clock is read only when the
// thread has a check.
bool GiveUp(Clock& clock, uint32_t startTicks);
// What a wait may sleep before it asks again: 0 once the check gave up.
uint32_t Left(uint32_t leftMs, bool unlimited);
// A step of a loop whose every wait is short (the XY table polling its axes
// until they are done): asks once the loop has lasted a period, and once a
// period after that; when the check gives up, the loop's next exchange fails.
void BusyWaitStep();
// Whether the thread's check has given up its waits.
bool GaveUp();
}  // namespace waitcheck

// One time limit for a whole operation, fixed when the operation starts. A
// wait that ends early (a signal, a wake-up for a byte too few) asks again
// for the time left instead of starting over, so a host's periodic signals
// never stretch a time-out.
//
// The time-out is compared unsigned, as the tick count wraps: -1 (all bits
// set) means no limit; any other negative value is a very long one.
//
// A thread with a wait check passes its deadlines early when the check gives
// up; until then a wait without limit sleeps a period at a time, so that it
// asks (runtime/waitcheck.h).
class Deadline {
 public:
  static constexpr int32_t kNoLimit = -1;

  Deadline(Clock& clock, int32_t timeoutMs)
      : clock_(clock),
        start_(clock.Ticks()),
        timeout_(static_cast<uint32_t>(timeoutMs)),
        unlimited_(timeoutMs == kNoLimit) {}

  bool Unlimited() const { return unlimited_; }
  uint32_t ElapsedMs() const { return clock_.Ticks() - start_; }
  bool Passed() const {
    return (!unlimited_ && !(ElapsedMs() < timeout_)) || waitcheck::GiveUp(clock_, start_);
  }
  // UINT32_MAX without a limit (and without a wait check).
  uint32_t LeftMs() const {
    if (unlimited_) return waitcheck::Left(UINT32_MAX, true);
    const uint32_t elapsed = ElapsedMs();
    return waitcheck::Left(elapsed < timeout_ ? timeout_ - elapsed : 0, false);
  }

 private:
  Clock& clock_;
  uint32_t start_;
  uint32_t timeout_;
  bool unlimited_;
};

}  // namespace bmc
