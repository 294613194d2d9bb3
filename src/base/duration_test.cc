/*
 * Checks duration parsing and formatting with tables of cases, plus the exact text of two unit
 * errors.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace corvin {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(DurationTest, Parse) {
  struct Case { const char* in; bool ok; Duration want; };
  // The last row passes the digit check, as 99999999999 fits in 64 bits, but times 3.6e12 ns per
  // hour it exceeds the range and is refused at the total.
  const Case cases[] = {
      {"5s", true, seconds(5)},
      {"500ms", true, milliseconds(500)},
      {"1m30s", true, seconds(90)},
      {"1.5h", true, minutes(90)},
      {"0", true, Duration(0)},
      {"-2s", true, seconds(-2)},
      {"10us", true, Duration(10000)},
      {"10\xC2\xB5s", true, Duration(10000)},
      {"", false, {}},
      {"5", false, {}},
      {"5x", false, {}},
      {"s", false, {}},
      {"99999999999h", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // This must be an ASSERT: reading the value or the error of a result that holds the other one
    // is undefined.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_EQ(ParseDuration("5x").error().message(), "time: unknown unit \"x\" in duration \"5x\"");
  EXPECT_EQ(ParseDuration("5").error().message(), "time: missing unit in duration \"5\"");
}

TEST(DurationTest, Format) {
  struct Case { Duration in; const char* want; };
  // The rows cover each unit choice, dropped fraction zeros (1500 ns gives "1.5" microseconds),
  // zero minutes and seconds after an hour, and the sign.
  const Case cases[] = {
      {Duration(0), "0s"},
      {seconds(5), "5s"},
      {seconds(10), "10s"},
      {milliseconds(500), "500ms"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {milliseconds(1500), "1.5s"},
      {Duration(1500), "1.5\xC2\xB5s"},
      {Duration(7), "7ns"},
      {seconds(-3), "-3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

}  // namespace
}  // namespace corvin
