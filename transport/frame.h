// The 8-byte command frame of the serial line. Pure encode/decode, no I/O;
// the layout is the device's (protocol/frame_layout.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/frame_layout.h"

namespace bmc::frame {

constexpr size_t kSize = protocol::kFrameSize;
using Bytes = std::array<uint8_t, kSize>;

struct Words {
  uint16_t w0 = 0;  // request: address*256 + cmd; reply: Msg
  uint16_t p1 = 0;
  uint16_t p2 = 0;
  friend bool operator==(const Words& a, const Words& b) { return a.w0 == b.w0 && a.p1 == b.p1 && a.p2 == b.p2; }
};

using protocol::Word0;

// Bytes 0-5 from the three words; bytes 6 and 7 are left alone.
void PutWords(uint8_t* frame, const Words& words);
Words GetWords(const uint8_t* frame);

uint8_t HighCheck(const uint8_t* frame);  // byte 0 ^ byte 2 ^ byte 4
uint8_t LowCheck(const uint8_t* frame);   // byte 1 ^ byte 3 ^ byte 5
void SetCheckBytes(uint8_t* frame);
bool CheckBytesValid(const uint8_t* frame);

// A complete frame, check bytes included.
Bytes Encode(const Words& words);
inline Bytes EncodeRequest(uint16_t address, uint16_t cmd, uint16_t p1, uint16_t p2) {
  return Encode(Words{Word0(address, cmd), p1, p2});
}

}  // namespace bmc::frame
