// What a host can see of its lines beyond the results of the calls: every
// frame that crosses one (the frame tap, for traces and recordings of real
// sessions), and why a port failed in the operating system's words.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/export.h"

namespace bmc {

struct TappedFrame {
  bool toDevice = true;       // a request; false for a reply
  uint64_t microseconds = 0;  // monotonic clock; only differences mean anything
  int32_t lineRate = 0;       // the rate the line was set to
  std::string port;           // "COM3"
  std::array<uint8_t, 8> bytes{};
};

// Called for every request as it is written and every reply as it is read
// (a reply whose check bytes are wrong too), on the calling thread, inside
// the exchange: it must not call into the library. An empty tap switches it
// off again.
using FrameTap = std::function<void(const TappedFrame&)>;
BMC_API void SetFrameTap(FrameTap tap);

// Why the calling thread's last port operation failed, as a sentence for a
// user, e.g. "COM3 (/dev/ttyUSB0) is in use by another program"; empty when
// no port operation failed since the last call. Reading it clears it.
BMC_API std::string TakePortFailure();

}  // namespace bmc
