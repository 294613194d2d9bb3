/*
 * Pins both the values and the exact message texts of the argument readers. The integer and mode
 * readers run through tables of cases, the string and optional readers through one object holding
 * a value of each interesting kind. The last two tests drive an ArgReader through a sequence of
 * calls, where the order matters because the first error decides every later answer.
 */
#include "interp/args.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(ArgsTest, IntArg) {
  struct Case {
    Value in;
    // Compared only in rows with an empty `err`; the 0 in the failing rows is filler.
    int64_t want;
    std::string err;  // empty: success
  };
  const std::vector<Case> cases = {
      {Value(int64_t{-5}), -5, ""},
      {Value(3.9), 3, ""},
      {Value(-3.9), -3, ""},
      {Value(" 42\n"), 42, ""},
      {Value("+7"), 7, ""},
      {Value("-7"), -7, ""},
      {Value("\u00a08"), 8, ""},
      {Value(1e30), std::numeric_limits<int64_t>::min(), ""},
      {Value("4x"), 0, R"(arg "n": non-numeric string "4x")"},
      {Value(""), 0, R"(arg "n": non-numeric string "")"},
      {Value("1.5"), 0, R"(arg "n": non-numeric string "1.5")"},
      {Value("99999999999999999999"), 0, R"(arg "n": non-numeric string "99999999999999999999")"},
      {Value(true), 0, R"(arg "n": want int, got bool)"},
      {Value(Int64{8192}), 0, R"(arg "n": want int, got int64)"},
      {Value(), 0, R"(arg "n": want int, got <nil>)"},
      {Value(List{}), 0, R"(arg "n": want int, got []interface {})"},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = intArg(Object{{"n", c.in}}, "n");
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. It ends the
      // whole test, so later rows don't run after such a failure; the printed value tells which
      // row it was.
      ASSERT_TRUE(got.has_value()) << FormatValue(c.in) << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << FormatValue(c.in);
    } else {
      ASSERT_FALSE(got.has_value()) << FormatValue(c.in);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  EXPECT_EQ(intArg(Object{}, "count").error().message(), R"(missing arg "count")");
}

TEST(ArgsTest, StringArgs) {
  Object args{{"s", Value("x")},
              {"f", Value(1.0)},
              {"names", Value(List{Value("a"), Value("b")})},
              {"mixed", Value(List{Value("a"), Value(2.0)})},
              {"empty", Value(List{})}};
  EXPECT_EQ(*stringArg(args, "s"), "x");
  EXPECT_EQ(stringArg(args, "f").error().message(), R"(arg "f": want string, got float64)");
  EXPECT_EQ(stringArg(args, "nope").error().message(), R"(missing arg "nope")");

  EXPECT_EQ(*stringSliceArg(args, "names"), (std::vector<std::string>{"a", "b"}));
  // An empty list is a success with no elements, unlike a missing key.
  EXPECT_TRUE(stringSliceArg(args, "empty")->empty());
  // The index in the message counts from zero: 2.0 is the second element, so it is [1].
  EXPECT_EQ(stringSliceArg(args, "mixed").error().message(),
            R"(arg "mixed"[1]: want string, got float64)");
  EXPECT_EQ(stringSliceArg(args, "s").error().message(), R"(arg "s": want []string, got string)");
  EXPECT_EQ(stringSliceArg(args, "nope").error().message(), R"(missing arg "nope")");
}

TEST(ArgsTest, OptionalReaders) {
  Object args{{"i", Value(int64_t{4})},   {"f", Value(-2.7)},     {"s", Value("5")},
              {"b", Value(true)},         {"bf", Value(false)},   {"bs", Value("true")},
              {"n", Value()},             {"i64", Value(Int64{9})}};
  EXPECT_EQ(optIntArg(args, "i", 1), 4);
  // -2.7 gives -2, toward zero, as in the strict reader.
  EXPECT_EQ(optIntArg(args, "f", 1), -2);
  EXPECT_EQ(optIntArg(args, "s", 1), 1);  // strings fall back to the default
  EXPECT_EQ(optIntArg(args, "n", 1), 1);
  EXPECT_EQ(optIntArg(args, "i64", 1), 1);
  EXPECT_EQ(optIntArg(args, "absent", 11), 11);

  EXPECT_EQ(optStringArg(args, "s", "d"), "5");
  EXPECT_EQ(optStringArg(args, "i", "d"), "d");
  EXPECT_EQ(optStringArg(args, "absent", "d"), "d");

  EXPECT_TRUE(optBoolArg(args, "b"));
  EXPECT_FALSE(optBoolArg(args, "bf"));
  // The string "true" is not converted; only a boolean counts.
  EXPECT_FALSE(optBoolArg(args, "bs"));
  EXPECT_FALSE(optBoolArg(args, "i"));
  EXPECT_FALSE(optBoolArg(args, "absent"));
}

TEST(ArgsTest, ParseMode) {
  struct Case {
    std::string in;
    uint32_t want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"0755", 0755, ""},
      {"755", 0755, ""},
      {"040755", 040755, ""},
      {"77777777777", 0xFFFFFFFF, ""},  // 2^33-1 keeps its low 32 bits
      {"0758", 0, R"(mode "0758": non-octal digit '8')"},
      {"rwx", 0, R"(mode "rwx": non-octal digit 'r')"},
      {"-1", 0, R"(mode "-1": non-octal digit '-')"},
      {"7\u00e9", 0, "mode \"7\u00e9\": non-octal digit '\u00e9'"},
  };
  for (const Case& c : cases) {
    Result<uint32_t> got = parseMode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(ArgReader, KeepsTheFirstErrorAndStopsReading) {
  const Object args{{"a", Value(int64_t{4})}, {"b", Value(true)}, {"c", Value("x")}};
  ArgReader r(args);
  EXPECT_EQ(r.Read(intArg, "a"), 4);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.Read(stringArg, "b"), "");  // the first error
  // Absent from the object, yet its own "missing arg" error must not replace the one already held.
  EXPECT_EQ(r.Read(intArg, "missing"), 0);
  // "c" holds a good string, so the empty answer proves that the read was skipped.
  EXPECT_EQ(r.Read(stringArg, "c"), "") << "nothing is read after a failure";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Failure().error().message(), R"(arg "b": want string, got bool)");
}

TEST(ArgReader, CheckTakesAnyFallibleStep) {
  const Object args{{"a", Value(int64_t{1})}};
  ArgReader r(args);
  EXPECT_EQ(r.Check(Result<int>(7)), 7);
  EXPECT_EQ(r.Check(Result<int>(std::unexpected(Error("no fid 9")))), 0);
  // "a" is readable; it answers 0 because an error that came in through Check() blocks Read() as
  // well.
  EXPECT_EQ(r.Read(intArg, "a"), 0);
  EXPECT_EQ(r.Failure().error().message(), "no fid 9");
}

}  // namespace
}  // namespace corvin
