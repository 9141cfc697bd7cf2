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

// A word of a frame from where it starts (kFrameWord0, kFrameParameter1 or
// kFrameParameter2).
constexpr uint16_t FrameWord(const uint8_t* frame, size_t at) {
  return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
}

// Each check byte is the XOR of one column: the words' high bytes, or their
// low bytes.
constexpr uint8_t FrameHighCheck(const uint8_t* frame) {
  return static_cast<uint8_t>(frame[kFrameWord0] ^ frame[kFrameParameter1] ^ frame[kFrameParameter2]);
}
constexpr uint8_t FrameLowCheck(const uint8_t* frame) {
  return static_cast<uint8_t>(frame[kFrameWord0 + 1] ^ frame[kFrameParameter1 + 1] ^ frame[kFrameParameter2 + 1]);
}
constexpr bool FrameChecksMatch(const uint8_t* frame) {
  return frame[kFrameHighCheck] == FrameHighCheck(frame) && frame[kFrameLowCheck] == FrameLowCheck(frame);
}

// The device adds the command code to address*256 rather than OR-ing it, so a
// code above 255 carries into the address byte and address bits above the low
// eight are lost.
constexpr uint16_t Word0(uint16_t address, uint16_t cmd) { return static_cast<uint16_t>(address * 256u + cmd); }

}  // namespace bmc::protocol
