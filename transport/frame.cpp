/*
 * Converts between three 16-bit words and the frame's bytes, high byte first, and computes the
 * check bytes from the bytes already stored.
 */
#include "transport/frame.h"

namespace bmc::frame {
namespace {

using namespace protocol;

void PutWord(uint8_t* at, uint16_t word) {
  at[0] = static_cast<uint8_t>(word >> 8);
  at[1] = static_cast<uint8_t>(word & 0xFF);
}

}  // namespace

void PutWords(uint8_t* frame, const Words& words) {
  PutWord(frame + kFrameWord0, words.w0);
  PutWord(frame + kFrameParameter1, words.p1);
  PutWord(frame + kFrameParameter2, words.p2);
}

Words GetWords(const uint8_t* frame) {
  return Words{FrameWord(frame, kFrameWord0), FrameWord(frame, kFrameParameter1), FrameWord(frame, kFrameParameter2)};
}

uint8_t HighCheck(const uint8_t* frame) { return FrameHighCheck(frame); }
uint8_t LowCheck(const uint8_t* frame) { return FrameLowCheck(frame); }

void SetCheckBytes(uint8_t* frame) {
  frame[kFrameHighCheck] = HighCheck(frame);
  frame[kFrameLowCheck] = LowCheck(frame);
}

bool CheckBytesValid(const uint8_t* frame) { return FrameChecksMatch(frame); }

// The words must be in place before the check bytes are computed. Address 1 with command 14 and
// zero parameters gives 01 0E 00 00 00 00, then 01 0E.
Bytes Encode(const Words& words) {
  Bytes b{};
  PutWords(b.data(), words);
  SetCheckBytes(b.data());
  return b;
}

}  // namespace bmc::frame
