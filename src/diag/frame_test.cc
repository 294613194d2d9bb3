/*
 * Runs ParseFrame over a table of hex inputs and compares each field, the error texts and Valid().
 * The rows cover a missing header, a size field below 7, and inputs shorter, longer or exactly as
 * long as their size field says.
 */
#include "diag/frame.h"

#include <gtest/gtest.h>

#include "wire/test_hex.h"

namespace corvin {
namespace {

TEST(ParseFrameTest, Cases) {
  struct Case {
    const char* name;
    const char* in;
    uint32_t size;
    int type;
    uint16_t tag;
    const char* body;
    std::vector<std::string> errors;
  };
  // Sizes are little-endian, so "14000000" is 20 and promises 13 body bytes, while the 12 bytes
  // given leave 5. The last row gives 20 bytes but declares 11: its 9 extra bytes must show up in
  // Raw alone.
  const Case cases[] = {
      {"empty", "", 0, 0, 0, "", {"Frame too short: 0 bytes, minimum header is 7"}},
      // Fields stay zero without a whole header, even when some bytes are there.
      {"six bytes", "0b0000007c01", 0, 0, 0, "", {"Frame too short: 6 bytes, minimum header is 7"}},
      {"tstat", "0b0000007c 0100 00000000", 11, 124, 1, "00000000", {}},
      {"header only", "07000000 78 ffff", 7, 120, 0xffff, "", {}},
      {"size below header", "05000000 64 0100", 5, 100, 1, "",
       {"Invalid size field: 5 (minimum is 7)"}},
      {"size zero with body bytes", "00000000 64 0100 aabb", 0, 100, 1, "",
       {"Invalid size field: 0 (minimum is 7)"}},
      {"truncated", "14000000 75 0200 0100000061", 20, 117, 2, "0100000061",
       {"Body truncated: expected 13 bytes, got 5"}},
      {"longer than size", "0b000000 7c 0100 00000000 0102030405060708 09", 11, 124, 1, "00000000", {}},
  };
  for (const auto& c : cases) {
    Bytes in = Hx(c.in);
    Frame f = ParseFrame(in);
    EXPECT_EQ(f.Raw, in) << c.name;
    EXPECT_EQ(f.Size, c.size) << c.name;
    EXPECT_EQ(f.Type.value, c.type) << c.name;
    EXPECT_EQ(f.Tag, c.tag) << c.name;
    // Compared as hex text, so a mismatch prints in readable form.
    EXPECT_EQ(HexEncode(f.Body), HexEncode(Hx(c.body))) << c.name;
    EXPECT_EQ(f.Errors, c.errors) << c.name;
    EXPECT_EQ(f.Valid(), c.errors.empty()) << c.name;
  }
}

}  // namespace
}  // namespace corvin
