/*
 * Checks both hex encoders and the decoder, with exact error texts.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(HexTest, EncodeAndFormat) {
  Bytes b{0x0b, 0x00, 0xff, 0x7c};
  EXPECT_EQ(HexEncode(b), "0b00ff7c");
  EXPECT_EQ(FormatHex(b), "0b 00 ff 7c");
  EXPECT_EQ(FormatHex(Bytes{}), "");
}

TEST(HexTest, DecodeCases) {
  struct Case { const char* in; bool ok; Bytes want; const char* err; };
  // "00 1" has four characters, so its space is met as the first half of the second pair and
  // reported as invalid. "abc" fails only after its whole pair "ab" has been decoded.
  const Case cases[] = {
      {"", true, {}, ""},
      {"0aFF", true, {0x0a, 0xff}, ""},
      {"abc", false, {}, "encoding/hex: odd length hex string"},
      {"zz", false, {}, "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", false, {}, "encoding/hex: invalid byte: U+0067 'g'"},
      {"00 1", false, {}, "encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(*r, c.want);
    else EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace corvin
