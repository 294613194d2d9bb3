/*
 * Table tests for the integer and boolean parsers, covering prefixes, the 64-bit limit and exact
 * error texts.
 */
#include "base/number_syntax.h"

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(NumberSyntaxTest, Unsigned) {
  struct Case { const char* in; bool ok; uint64_t want; const char* err; };
  // "08" fails because its leading 0 selects base 8, where 8 is no digit. "0" alone is too short
  // for the prefix branch and parses as decimal.
  const Case cases[] = {
      {"8192", true, 8192, ""},
      {"0x2000", true, 0x2000, ""},
      {"0X1f", true, 0x1f, ""},
      {"0o17", true, 15, ""},
      {"017", true, 15, ""},
      {"0b101", true, 5, ""},
      {"0", true, 0, ""},
      {"0x_1", true, 1, ""},
      {"18446744073709551615", true, UINT64_MAX, ""},
      {"18446744073709551616", false, 0, "value out of range"},
      {"", false, 0, "parse error"},
      {"-1", false, 0, "parse error"},
      {"08", false, 0, "parse error"},
      {"1_0", false, 0, "parse error"},
      {"0x", false, 0, "parse error"},
      {"12ab", false, 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = ParseUnsigned(c.in);
    // Ends the test on a mismatch, because the lines below read the value or the error according
    // to c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(*r, c.want) << c.in;
    else EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
}

TEST(NumberSyntaxTest, Boolean) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBoolean(t), true);
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(ParseBoolean(f), false);
  for (const char* bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBoolean(bad).has_value());
}

}  // namespace
}  // namespace corvin
