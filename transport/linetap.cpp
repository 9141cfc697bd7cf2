/*
 * Keeps one frame tap for the whole process and one port failure sentence per thread. Deliver
 * copies the tap's shared pointer under the lock and calls it after unlocking, so a slow tap does
 * not block SetFrameTap.
 */
#include "transport/linetap.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "transport/serialport.h"

namespace bmc {
namespace {

std::mutex& TapLock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<FrameTap>& TapSlot() {
  static std::shared_ptr<FrameTap> tap;
  return tap;
}
std::atomic<bool> g_tapped{false};

thread_local std::string t_portFailure;

}  // namespace

void SetFrameTap(FrameTap tap) {
  std::lock_guard<std::mutex> hold(TapLock());
  // An empty tap is stored as null, so the flag below turns false. A delivery already under way
  // keeps the old tap alive and may still be calling it after this returns.
  TapSlot() = tap ? std::make_shared<FrameTap>(std::move(tap)) : nullptr;
  g_tapped = static_cast<bool>(TapSlot());
}

std::string TakePortFailure() { return std::exchange(t_portFailure, std::string()); }

namespace linetap {

// Relaxed order is enough: this is only a hint, and Deliver reads the slot again under the lock.
bool Enabled() { return g_tapped.load(std::memory_order_relaxed); }

void Deliver(bool toDevice, int32_t lineRate, const std::string& port, const uint8_t* bytes) noexcept {
  try {
    std::shared_ptr<FrameTap> tap;
    {
      std::lock_guard<std::mutex> hold(TapLock());
      tap = TapSlot();
    }
    if (!tap) return;
    TappedFrame f;
    f.toDevice = toDevice;
    f.microseconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    f.lineRate = lineRate;
    f.port = port;
    // Reads eight bytes, so the caller must pass a whole frame.
    std::copy(bytes, bytes + f.bytes.size(), f.bytes.begin());
    (*tap)(f);
  } catch (...) {
    // A tap that throws, or no memory for the frame: that frame is not shown.
  }
}

void SetPortFailure(std::string sentence) noexcept {
  try {
    t_portFailure = std::move(sentence);
  } catch (...) {
  }
}

void ClearPortFailure() noexcept { t_portFailure.clear(); }

}  // namespace linetap
}  // namespace bmc
