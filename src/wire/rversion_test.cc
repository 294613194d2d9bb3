#include "wire/rversion.h"

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "wire/test_hex.h"

namespace corvin {
namespace {

TEST(RversionTest, FailuresInOrder) {
  struct Case { const char* name; const char* in; const char* err; };
  const Case cases[] = {
      {"too short", "13000000 65 ff", "response too short: 6 bytes, need at least 7"},
      {"empty", "", "response too short: 0 bytes, need at least 7"},
      // The type is checked before the size field.
      {"wrong type", "ff000000 07 ffff 0000", "expected Rversion (type 101), got type 7"},
      {"size beyond data", "14000000 65 ffff 00200000 0600 395032303030",
       "declared size 20 exceeds available data 19"},
      {"body too short", "0c000000 65 ffff 00200000 06",
       "Rversion body too short: 12 bytes"},
      {"version truncated", "0f000000 65 ffff 00200000 ffff 3950",
       "version string truncated: declared 65535 bytes, have 2"},
  };
  for (const auto& c : cases) {
    auto r = ParseRversion(Hx(c.in));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
}

TEST(RversionTest, Accepts) {
  auto r = ParseRversion(Hx("13000000 65 ffff 00200000 0600 395032303030 aabb"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->msize, 8192u);
  EXPECT_EQ(r->version, "9P2000");

  auto empty = ParseRversion(Hx("0d000000 65 ffff 00000100 0000"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->msize, 65536u);
  EXPECT_EQ(empty->version, "");

  // A version close to the 16-bit limit in a frame long enough.
  const size_t vlen = 65534;
  Bytes big;
  AppendU32(&big, static_cast<uint32_t>(13 + vlen));
  AppendU8(&big, 101);
  AppendU16(&big, 0xffff);
  AppendU32(&big, 4096);
  AppendU16(&big, vlen);
  big.resize(13 + vlen, 'v');
  auto r2 = ParseRversion(big);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->version, std::string(vlen, 'v'));
}

}  // namespace
}  // namespace corvin
