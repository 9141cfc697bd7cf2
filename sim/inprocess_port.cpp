/*
 * Joins a serial port's interface directly to the controller model, with no real line between
 * them. Write feeds frames to the model at once and queues the answers, either readable now or
 * held with a due time; QueuedBytes moves what has come due to the readable bytes, and Read takes
 * it from there. With a manual clock, waiting advances the clock instead of sleeping. One mutex
 * guards the port's state, and the private helpers expect it to be held.
 */
#include "sim/inprocess_port.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "transport/frame.h"
#include "transport/portsettings.h"

namespace bmc::sim {

InProcessPort::InProcessPort(ControllerModel& model, ManualClock* clock) : model_(model), clock_(clock) {}

uint32_t InProcessPort::Now() const { return clock_ ? clock_->Ticks() : SystemClock().Ticks(); }

bool InProcessPort::Open(const std::string& name) {
  std::lock_guard<std::mutex> hold(mu_);
  if (refuseOpen_ || open_) return false;  // open_: the line is exclusive
  open_ = true;
  hungUp_ = false;
  name_ = name;
  // The queues are emptied so that bytes left from an earlier opening cannot show up in this one.
  // The rate is kept.
  ++openCount_;
  tx_.clear();
  rx_.clear();
  pending_.clear();
  return true;
}

void InProcessPort::Close() {
  std::lock_guard<std::mutex> hold(mu_);
  open_ = false;
}

bool InProcessPort::IsOpen() const {
  std::lock_guard<std::mutex> hold(mu_);
  return open_;
}

bool InProcessPort::SetupQueues(uint32_t, uint32_t) {
  std::lock_guard<std::mutex> hold(mu_);
  return open_ && !refuseQueues_;
}

bool InProcessPort::SetRate(int32_t rate) {
  std::lock_guard<std::mutex> hold(mu_);
  // A refusedRate_ of 0 refuses no particular rate.
  if (!open_ || refuseSettings_ || rate <= 0 || (refusedRate_ != 0 && rate == refusedRate_)) return false;
  rate_ = rate;
  return true;
}

void InProcessPort::Purge() {
  std::lock_guard<std::mutex> hold(mu_);
  // Late bytes already due count as received and are dropped too; those due later survive the
  // purge and still arrive.
  ReleaseDue();
  rx_.clear();
  tx_.clear();
}

bool InProcessPort::Write(const uint8_t* data, size_t count, const Deadline&) {
  std::unique_lock<std::mutex> hold(mu_);
  if (!open_ || hungUp_) return false;
  // A frame may come in several writes: the partial rest stays in tx_ until its remaining bytes
  // follow.
  tx_.insert(tx_.end(), data, data + count);
  // The callback runs with mu_ held, so it touches the queues directly and must not call a method
  // that locks.
  AnswerFrames(model_, tx_, rate_, [&](const Output& out) {
    if (out.hangUp) {
      hungUp_ = true;
      rx_.clear();
      pending_.clear();
    } else if (out.bytes.empty()) {
      // the request is swallowed
    } else {
      for (const Piece& piece : CutIntoPieces(out.bytes, out.delivery)) {
        // Rounded up so that no piece comes early: 1500 us becomes 2 ms and 1 us becomes 1 ms,
        // while 0 stays 0 and is readable at once.
        const uint32_t afterMs = out.delayMs + static_cast<uint32_t>((piece.afterUs + 999) / 1000);
        if (afterMs == 0) {
          rx_.insert(rx_.end(), piece.bytes.begin(), piece.bytes.end());
        } else {
          pending_.push_back(Pending{Now() + afterMs, piece.bytes});
        }
      }
    }
  });
  arrived_.notify_all();
  return true;
}

void InProcessPort::ReleaseDue() {
  const uint32_t now = Now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    // The signed difference survives the wrap of the 32-bit tick count: with now 0xFFFFFFFB and
    // due 5 it is -10, so the piece waits 10 ms more.
    if (static_cast<int32_t>(now - it->due) >= 0) {
      rx_.insert(rx_.end(), it->bytes.begin(), it->bytes.end());
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t InProcessPort::QueuedBytes() {
  std::lock_guard<std::mutex> hold(mu_);
  if (!open_) return 0;
  ReleaseDue();
  return rx_.size();
}

bool InProcessPort::Read(uint8_t* data, size_t count) {
  std::lock_guard<std::mutex> hold(mu_);
  // All or nothing: too few bytes leave the queue untouched. Due pieces are not released here, so
  // call QueuedBytes first.
  if (!open_ || rx_.size() < count) return false;
  std::copy(rx_.begin(), rx_.begin() + count, data);
  rx_.erase(rx_.begin(), rx_.begin() + count);
  return true;
}

// True means look again, not that input has come; false means the port is closed or hung up.
bool InProcessPort::WaitForInput(size_t queued, uint32_t maxWaitMs) {
  std::unique_lock<std::mutex> hold(mu_);
  if (!open_ || hungUp_) return false;  // nothing more can arrive
  uint32_t wait = maxWaitMs;
  for (const Pending& p : pending_) {
    // The wait is cut to the earliest held piece: with maxWaitMs 50 and pieces due in 3 and 8 ms
    // it is 3. A piece already due gives 0.
    const uint32_t until = static_cast<int32_t>(p.due - Now()) > 0 ? p.due - Now() : 0;
    wait = std::min(wait, until);
  }
  if (clock_) {
    // Nothing else can happen meanwhile: jump straight to the next event.
    clock_->Advance(wait);
    return true;
  }
  if (wait == 0) {
    hold.unlock();
    std::this_thread::yield();
    return true;
  }
  // Held pieces do not wake this wait; it times out when the first is due, and the caller's next
  // QueuedBytes releases it. A write, an injection or a hang-up ends it sooner.
  arrived_.wait_for(hold, std::chrono::milliseconds(wait), [&] { return rx_.size() > queued || hungUp_; });
  return !hungUp_;
}

void InProcessPort::RefuseOpen(bool refuse) {
  std::lock_guard<std::mutex> hold(mu_);
  refuseOpen_ = refuse;
}
void InProcessPort::RefuseQueues(bool refuse) {
  std::lock_guard<std::mutex> hold(mu_);
  refuseQueues_ = refuse;
}
void InProcessPort::RefuseRate(int32_t rate) {
  std::lock_guard<std::mutex> hold(mu_);
  refusedRate_ = rate;
}
void InProcessPort::RefuseSettings(bool refuse) {
  std::lock_guard<std::mutex> hold(mu_);
  refuseSettings_ = refuse;
}

void InProcessPort::InjectUnsolicited(const std::vector<uint8_t>& bytes) {
  // Done before taking mu_, because LineRate locks it too and the mutex is not recursive.
  model_.LogUnsolicited(bytes, LineRate());
  std::lock_guard<std::mutex> hold(mu_);
  rx_.insert(rx_.end(), bytes.begin(), bytes.end());
  arrived_.notify_all();
}

int32_t InProcessPort::LineRate() const {
  std::lock_guard<std::mutex> hold(mu_);
  return rate_;
}
std::string InProcessPort::LastSettings() const {
  std::lock_guard<std::mutex> hold(mu_);
  // Empty while no positive rate has been set.
  return rate_ > 0 ? PortSettingsText(rate_) : std::string();
}
std::string InProcessPort::OpenedName() const {
  std::lock_guard<std::mutex> hold(mu_);
  return name_;
}
int InProcessPort::OpenCount() const {
  std::lock_guard<std::mutex> hold(mu_);
  return openCount_;
}
bool InProcessPort::HungUp() const {
  std::lock_guard<std::mutex> hold(mu_);
  return hungUp_;
}

}  // namespace bmc::sim
