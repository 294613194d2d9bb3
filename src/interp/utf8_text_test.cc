/*
 * Checks field splitting, trimming and single-character decoding with small tables of strings,
 * including white space of several bytes and malformed sequences.
 */
#include "interp/utf8_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(Utf8TextTest, SplitFields) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   \t\n ", {}},
      {"a", {"a"}},
      {"  a  b\t\tc \n", {"a", "b", "c"}},
      {"a\vb\fc\rd", {"a", "b", "c", "d"}},
      {"a\u00a0b\u0085c", {"a", "b", "c"}},                  // NBSP, NEL
      {"a\u3000b\u2003c\u2028d\u205f", {"a", "b", "c", "d"}},  // ideographic, em space, line sep
      {"\u00e9t\u00e9 x", {"\u00e9t\u00e9", "x"}},             // letters stay whole
      {"\u200b", {"\u200b"}},                                   // zero-width space is not white space
      {std::string("a\xe2\x80 b"), {"a\xe2\x80", "b"}},         // truncated sequence is not space
  };
  for (const Case& c : cases) EXPECT_EQ(SplitFields(c.in), c.want) << c.in;
}

TEST(Utf8TextTest, TrimWhiteSpace) {
  EXPECT_EQ(TrimWhiteSpace("  12 \n"), "12");
  // The no-break space in front takes two bytes and the ideographic space behind takes three; both
  // must go as a whole.
  EXPECT_EQ(TrimWhiteSpace("\u00a012\u3000"), "12");
  EXPECT_EQ(TrimWhiteSpace("1 2"), "1 2");
  EXPECT_EQ(TrimWhiteSpace("   "), "");
  EXPECT_EQ(TrimWhiteSpace("x\u00e9 "), "x\u00e9");
}

// Malformed rows expect length 1 even when the input is longer, so a caller can resume at the next
// byte: "\xc0\xaf" advances past \xc0 only.
TEST(Utf8TextTest, DecodeRune) {
  struct Case {
    std::string in;
    char32_t want;
    size_t len;
  };
  const std::vector<Case> cases = {
      {"a", U'a', 1},
      {"\u00e9", U'\u00e9', 2},
      {"\u20ac", U'\u20ac', 3},
      {"\U0001F600", U'\U0001F600', 4},
      {"\xff", 0xFFFD, 1},
      {"\xc3", 0xFFFD, 1},          // truncated
      {"\xc0\xaf", 0xFFFD, 1},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},  // surrogate
  };
  for (const Case& c : cases) {
    // No row expects 0, so a call that fails to set r is noticed, also for malformed input.
    char32_t r = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, &r), c.len) << c.in;
    EXPECT_EQ(r, c.want) << c.in;
  }
}

}  // namespace
}  // namespace corvin
