// What every front end that polls a line shares: its exchanges go one at a
// time through a gate, a Stop goes ahead of every poll still waiting, and the
// poll leaves the line at least half free for what users ask of it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brenikctl {

// Normal callers in the order they came; urgent ones before every normal
// caller still waiting, so a Stop waits only for the exchange in flight.
class LineGate {
 public:
  template <typename F>
  auto Normal(F&& f) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = next_++;
    turn_.wait(lock, [&] { return !busy_ && urgent_ == 0 && serving_ == ticket; });
    return Hold(lock, [this] { ++serving_; }, f);
  }
  template <typename F>
  auto Urgent(F&& f) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++urgent_;
    turn_.wait(lock, [&] { return !busy_; });
    return Hold(lock, [this] { --urgent_; }, f);
  }

 private:
  // f runs with the gate held but its mutex free; `after` runs under the
  // mutex however f ends, and the waiters look again.
  template <typename A, typename F>
  auto Hold(std::unique_lock<std::mutex>& lock, A after, F& f) {
    busy_ = true;
    lock.unlock();
    struct Release {
      LineGate* g;
      A after;
      ~Release() {
        std::lock_guard<std::mutex> l(g->mutex_);
        g->busy_ = false;
        after();
        g->turn_.notify_all();
      }
    } release{this, after};
    return f();
  }

  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0, serving_ = 0;
  int urgent_ = 0;
  bool busy_ = false;
};

// From the start of a poll cycle that took `busy` to the start of the next:
// the period asked for, or twice the cycle when that is longer, so that
// polling never takes more than half of the line's time whatever its rate
// and its time-outs.
inline std::chrono::steady_clock::duration PollSpacing(std::chrono::steady_clock::duration busy, int pollHz) {
  const std::chrono::steady_clock::duration period = std::chrono::milliseconds(1000 / std::max(1, pollHz));
  return std::max(period, 2 * busy);
}

}  // namespace brenikctl
