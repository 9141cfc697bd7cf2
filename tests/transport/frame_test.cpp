/*
 * Pins the eight-byte frame to literal bytes, for encoding a request and for checking and
 * unpacking a reply.
 */
#include "transport/frame.h"

#include <gtest/gtest.h>

namespace bmc::frame {
namespace {

struct RequestCase {
  uint16_t address, cmd, p1, p2;
  Bytes wire;
};

TEST(Frame, RequestsGoOutByteForByte) {
  // Words go high byte first, and the fourth is the XOR of the three before it. In the second case
  // 0x0530 ^ 0x03E8 ^ 0xFFFF = 0xF927.
  const RequestCase cases[] = {
      {1, 14, 0, 0, {0x01, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0E}},
      {5, 48, 1000, 65535, {0x05, 0x30, 0x03, 0xE8, 0xFF, 0xFF, 0xF9, 0x27}},
      {0, 8, 1032, 2048, {0x00, 0x08, 0x04, 0x08, 0x08, 0x00, 0x0C, 0x00}},
      // The command code carries into the address byte...
      {2, 0x1FF, 0, 0, {0x03, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x03, 0xFF}},
      // ...and address bits above the low eight are lost.
      {300, 14, 0, 0, {0x2C, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x0E}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeRequest(c.address, c.cmd, c.p1, c.p2), c.wire) << c.address << "/" << c.cmd;
  }
}

TEST(Frame, RepliesAreCheckedAndUnpacked) {
  const Bytes good{0x01, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0E};
  EXPECT_TRUE(CheckBytesValid(good.data()));
  EXPECT_EQ(GetWords(good.data()), (Words{0x010E, 0, 0}));

  // One bit is flipped in each byte of the check word in turn, so a check that compared only one
  // of them would be caught.
  Bytes bad = good;
  bad[7] = 0x0F;
  EXPECT_FALSE(CheckBytesValid(bad.data()));
  bad = good;
  bad[6] ^= 0x80;
  EXPECT_FALSE(CheckBytesValid(bad.data()));

  // The check word here does not match, so GetWords() is expected to unpack without checking.
  const Bytes words{0x12, 0x34, 0xAB, 0xCD, 0x80, 0x01, 0x00, 0x00};
  EXPECT_EQ(GetWords(words.data()), (Words{0x1234, 0xABCD, 0x8001}));
}

}  // namespace
}  // namespace bmc::frame
