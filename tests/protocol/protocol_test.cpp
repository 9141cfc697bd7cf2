/*
 * Checks the error catalogue for agreement between codes and texts, and the helpers that split a
 * 32-bit value into two 16-bit words and join them again. Both tests are table-driven and share no
 * state.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "protocol/errors.h"
#include "protocol/words.h"

namespace bmc::protocol {
namespace {

// Each coded text shows its own code, once in the catalogue: a row whose code
// and text disagree would report one failure as another.
TEST(ErrorCatalogue, EveryTextShowsItsOwnCode) {
  std::set<uint32_t> seen;
  for (const ErrorEntry& e : kErrorCatalogue) {
    // Ten characters and the terminator fit: code 0x1A gives "(0000001A)".
    char tail[16];
    std::snprintf(tail, sizeof tail, "(%08X)", static_cast<unsigned>(e.code));
    const std::string text = e.text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(0u, text.rfind("CTolvaControlSystem: ", 0)) << text;
    EXPECT_EQ(text.size() - std::strlen(tail), text.rfind(tail)) << text;
    EXPECT_TRUE(seen.insert(e.code).second) << "code twice: " << e.code;
    EXPECT_EQ(e.text, ErrorText(e.code));
  }
  // Adding or removing a catalogue row means changing this count too.
  EXPECT_EQ(53u, seen.size());
}

TEST(Words, SplitHighFirstAndJoinSigned) {
  struct Case {
    int32_t value;
    uint16_t high, low;
  };
  const Case cases[] = {
      {0, 0x0000, 0x0000},         {1000, 0x0000, 0x03E8},      {-1, 0xFFFF, 0xFFFF},     {65536, 0x0001, 0x0000},
      {INT32_MIN, 0x8000, 0x0000}, {INT32_MAX, 0x7FFF, 0xFFFF}, {-65536, 0xFFFF, 0x0000}, {0x12345678, 0x1234, 0x5678},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.high, High(static_cast<uint32_t>(c.value))) << c.value;
    EXPECT_EQ(c.low, Low(static_cast<uint32_t>(c.value))) << c.value;
    // Join restores the sign: 0xFFFF and 0x0000 give -65536, not 4294901760.
    EXPECT_EQ(c.value, Join(c.high, c.low)) << c.value;
  }
}

}  // namespace
}  // namespace bmc::protocol
