/*
 * Checks ByteCursor against small local arrays: fields decode little-endian one after another, a
 * short read fails, and that failure sticks to the cursor.
 */
#include "base/byte_cursor.h"

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(ByteCursor, ReadsLittleEndianFieldsInOrder) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
                       0x0c, 0x0d, 0x0e, 0x0f, 0x02, 0x00, 'h', 'i'};
  ByteCursor c(b);
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  std::string s;
  ASSERT_TRUE(c.U8(&u8) && c.U16(&u16) && c.U32(&u32) && c.U64(&u64) && c.String(&s));
  EXPECT_EQ(u8, 0x01);
  EXPECT_EQ(u16, 0x0302);
  EXPECT_EQ(u32, 0x07060504u);
  EXPECT_EQ(u64, 0x0f0e0d0c0b0a0908ull);
  EXPECT_EQ(s, "hi");
  EXPECT_EQ(c.remaining(), 0u);
  EXPECT_TRUE(c.ok());
}

TEST(ByteCursor, ShortReadFailsAndStaysFailed) {
  const uint8_t b[] = {0x05, 0x00, 'a', 'b', 0x01, 0x02, 0x03};
  struct Case {
    const char* name;
    size_t len;
  } cases[] = {{"string length beyond end", 4}, {"u32 beyond end", 7}};
  {
    // Four bytes hold the prefix 05 00 and two characters. The prefix reads as 5, Take finds only
    // 2 bytes left and marks the cursor failed, so even a one-byte read is refused.
    ByteCursor c(std::span(b, cases[0].len));
    std::string s;
    EXPECT_FALSE(c.String(&s)) << cases[0].name;
    EXPECT_FALSE(c.ok());
    uint8_t u;
    EXPECT_FALSE(c.U8(&u)) << "a failed cursor must not resume";
    EXPECT_EQ(c.remaining(), 0u);
  }
  {
    ByteCursor c(std::span(b, cases[1].len));
    uint32_t u;
    ASSERT_TRUE(c.U32(&u));
    EXPECT_FALSE(c.U32(&u)) << cases[1].name;
    EXPECT_EQ(c.offset(), 4u) << "a failed read must not advance";
  }
}

TEST(ByteCursor, TakeAndSkipRespectBounds) {
  const uint8_t b[] = {1, 2, 3};
  ByteCursor c(b);
  std::span<const uint8_t> out;
  ASSERT_TRUE(c.Skip(1));
  ASSERT_TRUE(c.Take(2, &out));
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 3);
  // An empty Take succeeds at the very end, since 0 remaining is not less than 0. It has to come
  // before the Skip, which fails the cursor for good.
  EXPECT_TRUE(c.Take(0, &out));
  EXPECT_FALSE(c.Skip(1));
}

}  // namespace
}  // namespace corvin
