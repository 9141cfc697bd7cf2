// 32-bit values on the line: two 16-bit words, the high word first, in the
// two parameter words of a frame or in two numbered registers or parameters.
#pragma once

#include <cstdint>

namespace bmc::protocol {

constexpr uint16_t High(uint32_t value) { return static_cast<uint16_t>(value >> 16); }
constexpr uint16_t Low(uint32_t value) { return static_cast<uint16_t>(value); }
// Signed, as every 32-bit value of the device is (positions, velocities, counts).
constexpr int32_t Join(uint16_t high, uint16_t low) {
  return static_cast<int32_t>((static_cast<uint32_t>(high) << 16) | low);
}

}  // namespace bmc::protocol
