// The 8-byte command frame of the serial line. Pure encode/decode, no I/O.
//
// Layout (request and reply alike): word 0, word 1, word 2, each most
// significant byte first, then two column-parity check bytes: byte 6 is the
// XOR of the three high bytes, byte 7 the XOR of the three low bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace bmc::frame {

constexpr size_t kSize = 8;
using Bytes = std::array<uint8_t, kSize>;

struct Words {
  uint16_t w0 = 0;  // request: address*256 + cmd; reply: Msg
  uint16_t p1 = 0;
  uint16_t p2 = 0;
  friend bool operator==(const Words& a, const Words& b) { return a.w0 == b.w0 && a.p1 == b.p1 && a.p2 == b.p2; }
};

// The device adds the command code to address*256 rather than OR-ing it, so a
// code above 255 carries into the address byte and address bits above the low
// eight are lost.
constexpr uint16_t Word0(uint16_t address, uint16_t cmd) { return static_cast<uint16_t>(address * 256u + cmd); }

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
