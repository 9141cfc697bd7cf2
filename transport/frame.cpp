#include "transport/frame.h"

namespace bmc::frame {
namespace {

using namespace protocol;

void PutWord(uint8_t* at, uint16_t word) {
  at[0] = static_cast<uint8_t>(word >> 8);
  at[1] = static_cast<uint8_t>(word & 0xFF);
}
uint16_t GetWord(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

}  // namespace

void PutWords(uint8_t* frame, const Words& words) {
  PutWord(frame + kFrameWord0, words.w0);
  PutWord(frame + kFrameParameter1, words.p1);
  PutWord(frame + kFrameParameter2, words.p2);
}

Words GetWords(const uint8_t* frame) {
  return Words{GetWord(frame + kFrameWord0), GetWord(frame + kFrameParameter1), GetWord(frame + kFrameParameter2)};
}

// Each check byte is the XOR of one column: the words' high bytes, or their low bytes.
uint8_t HighCheck(const uint8_t* frame) {
  return static_cast<uint8_t>(frame[kFrameWord0] ^ frame[kFrameParameter1] ^ frame[kFrameParameter2]);
}
uint8_t LowCheck(const uint8_t* frame) {
  return static_cast<uint8_t>(frame[kFrameWord0 + 1] ^ frame[kFrameParameter1 + 1] ^ frame[kFrameParameter2 + 1]);
}

void SetCheckBytes(uint8_t* frame) {
  frame[kFrameHighCheck] = HighCheck(frame);
  frame[kFrameLowCheck] = LowCheck(frame);
}

bool CheckBytesValid(const uint8_t* frame) {
  return frame[kFrameHighCheck] == HighCheck(frame) && frame[kFrameLowCheck] == LowCheck(frame);
}

Bytes Encode(const Words& words) {
  Bytes b{};
  PutWords(b.data(), words);
  SetCheckBytes(b.data());
  return b;
}

}  // namespace bmc::frame
