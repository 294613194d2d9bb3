/*
 * Pins the exact text that values turn into: plain and exponent number forms, printed values, kind
 * names, quoted strings and JSON. Most tests compare a table of inputs with literal strings, so
 * any change in spelling fails. The JSON tests parse first and then inspect the result through
 * Find, FormatValue or MarshalJson, so a failure there can come from either side.
 */
#include "base/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(ValueTest, FormatFloatMatchesDefaultTextForm) {
  struct Case { double in; const char* want; };
  // The rows sit on both sides of each switch to exponent form: 999999 stays plain while 1e6 does
  // not, and 0.0001 stays plain while 0.00001 does not.
  const Case cases[] = {
      {0, "0"},           {1, "1"},           {-2.5, "-2.5"},
      {0.1, "0.1"},       {123456, "123456"}, {999999, "999999"},
      {1e6, "1e+06"},     {1234567, "1.234567e+06"},
      {1e21, "1e+21"},    {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"}, {1e100, "1e+100"}, {3.14, "3.14"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
}

TEST(ValueTest, FormatFloatPlainNeverUsesExponent) {
  EXPECT_EQ(FormatFloatPlain(2.5), "2.5");
  EXPECT_EQ(FormatFloatPlain(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatPlain(0.00001), "0.00001");
  EXPECT_EQ(FormatFloatPlain(-3), "-3");
}

TEST(ValueTest, FormatValueOfEveryKind) {
  // The keys go in as b, a, and the expected text has a first, so the row checks ordering.
  Object o{{"b", Value(int64_t{2})}, {"a", Value("x")}};
  struct Case { Value in; const char* want; };
  // The uint64 row holds 2^63, one more than int64 can hold, so it prints as the wrapped value
  // -2^63.
  const Case cases[] = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(int64_t{-7}), "-7"},
      {Value(uint64_t{1} << 63), "-9223372036854775808"},
      {Value(Int64{8192}), "8192"},
      {Value(1e6), "1e+06"},
      {Value("plain"), "plain"},
      {Value(List{Value("a"), Value(1.0), Value()}), "[a 1 <nil>]"},
      {Value(o), "map[a:x b:2]"},
      {Value(List{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.want);
}

TEST(ValueTest, KindNames) {
  EXPECT_EQ(KindName(Value()), "<nil>");
  EXPECT_EQ(KindName(Value(false)), "bool");
  EXPECT_EQ(KindName(Value(1)), "int");
  EXPECT_EQ(KindName(Value(1.0)), "float64");
  EXPECT_EQ(KindName(Value("s")), "string");
  EXPECT_EQ(KindName(Value(List{})), "[]interface {}");
  EXPECT_EQ(KindName(Value(Object{})), "map[string]interface {}");
  EXPECT_EQ(KindName(Value(Int64{1})), "int64");
}

TEST(ValueTest, QuoteEscapes) {
  // The input is a std::string with an explicit length where needed, because a C string would end
  // at the NUL byte.
  struct Case { std::string in; const char* want; };
  const Case cases[] = {
      {"styx", "\"styx\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"h\xC3\xA9", "\"h\xC3\xA9\""},
      {"\xC2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
  EXPECT_EQ(QuoteRune('8'), "'8'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune(0), "'\\x00'");
}

TEST(ValueTest, JsonRoundTripMakesNumbersDoubles) {
  auto v = ParseJson(R"({"n": 3, "l": [true, null, "s"], "o": {"k": 1.5}})");
  // An ASSERT stops the test here, before the empty optional would be dereferenced below.
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Find("n")->is_number());
  EXPECT_EQ(v->Find("n")->as_number(), 3.0);
  EXPECT_EQ(FormatValue(*v), "map[l:[true <nil> s] n:3 o:map[k:1.5]]");
  EXPECT_FALSE(ParseJson("{").has_value());
}

TEST(ValueTest, MarshalJsonIsCompactSortedAndWebEscaped) {
  auto v = ParseJson(R"({"z": "<a&b>", "a": [1, 2.5, 1e21, 1e-7], "m": "\u2028"})");
  ASSERT_TRUE(v.has_value());
  // Exponents here are not padded to two digits: 1e-7 stays 1e-7, whereas FormatFloat gives
  // 1.5e-07 for 1.5e-7.
  EXPECT_EQ(MarshalJson(*v),
            R"({"a":[1,2.5,1e+21,1e-7],"m":"\u2028","z":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(MarshalJson(Value(Object{{"i", Value(int64_t{-4})}})), R"({"i":-4})");
}

}  // namespace
}  // namespace corvin
