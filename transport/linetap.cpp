#include "transport/linetap.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "runtime/immortal.h"
#include "transport/serialport.h"

namespace bmc {
namespace {

// A host's globals may still make exchanges on their way out.
std::mutex& TapLock() {
  static Immortal<std::mutex> m;
  return m.get();
}
std::shared_ptr<FrameTap>& TapSlot() {
  static Immortal<std::shared_ptr<FrameTap>> tap;
  return tap.get();
}
std::atomic<bool> g_tapped{false};

// Per-thread storage holds plain bytes, never an object with a destructor:
// with mingw-w64 a thread_local's destructor runs after the thread's storage
// for it has been freed (both are thread-exit callbacks, in no fixed order),
// and a std::string there would free whatever the reused memory then holds.
// Room for a device path at the system's limit and the words around it;
// anything longer is cut at a character boundary.
struct FailureText {
  char bytes[4096 + 512];
  size_t size;
};
static_assert(std::is_trivially_destructible_v<FailureText>);
thread_local FailureText t_portFailure;

}  // namespace

void SetFrameTap(FrameTap tap) {
  std::lock_guard<std::mutex> hold(TapLock());
  // An empty tap is stored as null, so the flag below turns false. A delivery already under way
  // keeps the old tap alive and may still be calling it after this returns.
  TapSlot() = tap ? std::make_shared<FrameTap>(std::move(tap)) : nullptr;
  g_tapped = static_cast<bool>(TapSlot());
}

std::string TakePortFailure() {
  FailureText& f = t_portFailure;
  std::string sentence(f.bytes, f.size);
  f.size = 0;
  return sentence;
}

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
  FailureText& f = t_portFailure;
  size_t n = std::min(sentence.size(), sizeof f.bytes);
  if (n < sentence.size())
    while (n > 0 && (static_cast<unsigned char>(sentence[n]) & 0xC0) == 0x80) --n;
  std::memcpy(f.bytes, sentence.data(), n);
  f.size = n;
}

void ClearPortFailure() noexcept { t_portFailure.size = 0; }

}  // namespace linetap
}  // namespace bmc
