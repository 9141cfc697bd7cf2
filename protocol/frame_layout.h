// The 8-byte frame of the serial line, request and reply alike: word 0,
// parameter word 1, parameter word 2, each most significant byte first, then
// two column-parity check bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bmc::protocol {

constexpr size_t kFrameSize = 8;
// Where each part starts.
constexpr size_t kFrameWord0 = 0;  // request: address*256 + command code; reply: Msg
constexpr size_t kFrameParameter1 = 2;
constexpr size_t kFrameParameter2 = 4;
constexpr size_t kFrameHighCheck = 6;  // byte 0 ^ byte 2 ^ byte 4
constexpr size_t kFrameLowCheck = 7;   // byte 1 ^ byte 3 ^ byte 5

// The device adds the command code to address*256 rather than OR-ing it, so a
// code above 255 carries into the address byte and address bits above the low
// eight are lost.
constexpr uint16_t Word0(uint16_t address, uint16_t cmd) { return static_cast<uint16_t>(address * 256u + cmd); }

}  // namespace bmc::protocol
