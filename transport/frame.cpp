#include "transport/frame.h"

namespace bmc::frame {

void PutWords(uint8_t* frame, const Words& words) {
  const uint16_t w[3] = {words.w0, words.p1, words.p2};
  for (int i = 0; i < 3; ++i) {
    frame[2 * i] = static_cast<uint8_t>(w[i] >> 8);
    frame[2 * i + 1] = static_cast<uint8_t>(w[i] & 0xFF);
  }
}

Words GetWords(const uint8_t* frame) {
  auto word = [frame](int i) { return static_cast<uint16_t>((frame[2 * i] << 8) | frame[2 * i + 1]); };
  return Words{word(0), word(1), word(2)};
}

uint8_t HighCheck(const uint8_t* frame) { return static_cast<uint8_t>(frame[0] ^ frame[2] ^ frame[4]); }
uint8_t LowCheck(const uint8_t* frame) { return static_cast<uint8_t>(frame[1] ^ frame[3] ^ frame[5]); }

void SetCheckBytes(uint8_t* frame) {
  frame[6] = HighCheck(frame);
  frame[7] = LowCheck(frame);
}

bool CheckBytesValid(const uint8_t* frame) { return frame[6] == HighCheck(frame) && frame[7] == LowCheck(frame); }

Bytes Encode(const Words& words) {
  Bytes b{};
  PutWords(b.data(), words);
  SetCheckBytes(b.data());
  return b;
}

}  // namespace bmc::frame
