/*
 * Checks the styx argument readers on small argument objects, comparing results and full error
 * texts. The 32-bit readers run through tables in which an empty err marks a row that must
 * succeed; the string readers are checked call by call. Missing keys are tested outside the
 * tables, since each row supplies its key.
 */
#include "interp/styx/styx_args.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(StyxArgsTest, Uint32Arg) {
  struct Case {
    Value in;
    uint32_t want;
    std::string err;
  };
  // 4294967297 is 2^32 + 1, which leaves 1, and -1 wraps to all ones. The last row has its key
  // present with a nil value, which is an error and not a reason to use the default.
  const std::vector<Case> cases = {
      {Value(8192.0), 8192, ""},
      {Value(4294967297.0), 1, ""},  // low 32 bits
      {Value(int64_t{-1}), 0xFFFFFFFF, ""},
      {Value(7.9), 7, ""},
      {Value("8192"), 0, R"(arg "msize": want int, got string)"},
      {Value(true), 0, R"(arg "msize": want int, got bool)"},
      {Value(), 0, R"(arg "msize": want int, got <nil>)"},
  };
  for (const Case& c : cases) {
    // The default 5 matches no want in the table, so a wrong fallback to it would fail the row.
    Result<uint32_t> got = uint32Arg(Object{{"msize", c.in}}, "msize", 5);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << FormatValue(c.in);
      EXPECT_EQ(*got, c.want) << FormatValue(c.in);
    } else {
      ASSERT_FALSE(got.has_value()) << FormatValue(c.in);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  EXPECT_EQ(*uint32Arg(Object{}, "msize", 5), 5u);
}

TEST(StyxArgsTest, Strings) {
  EXPECT_EQ(*stringArgDefault(Object{}, "version", "9P2000"), "9P2000");
  // A present empty string counts as a value and does not bring in the default.
  EXPECT_EQ(*stringArgDefault(Object{{"version", Value("")}}, "version", "9P2000"), "");
  EXPECT_EQ(stringArgDefault(Object{{"version", Value(1.0)}}, "version", "x").error().message(),
            R"(arg "version": want string, got float64)");

  EXPECT_TRUE(stringsArg(Object{}, "names")->empty());
  EXPECT_EQ(*stringsArg(Object{{"names", Value(List{Value("a"), Value("b")})}}, "names"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stringsArg(Object{{"names", Value(List{Value("a"), Value(2.0)})}}, "names")
                .error()
                .message(),
            R"(arg "names"[1]: want string, got float64)");
  // A bare string is not accepted as a list of one.
  EXPECT_EQ(stringsArg(Object{{"names", Value("a")}}, "names").error().message(),
            R"(arg "names": want array, got string)");
}

TEST(StyxArgsTest, PermArg) {
  struct Case {
    Value in;
    uint32_t want;
    std::string err;
  };
  // 420 is octal 0644, and 0x800001ED is the directory bit 0x80000000 plus 0755 (0x1ED), which
  // "drwxr-xr-x" must also give.
  const std::vector<Case> cases = {
      {Value(420.0), 0644, ""},
      {Value(int64_t{0x800001ED}), 0x800001ED, ""},
      {Value("drwxr-xr-x"), 0x800001ED, ""},
      {Value("0755"), 0, R"(mode string "0755": want at least 9 chars)"},
      {Value(List{}), 0, R"(arg "perm": want int or mode string, got []interface {})"},
  };
  for (const Case& c : cases) {
    Result<uint32_t> got = permArg(Object{{"perm", c.in}}, "perm");
    if (c.err.empty()) {
      // The streamed error() is evaluated only when the assertion fails, so it is not called on a
      // result that holds a value.
      ASSERT_TRUE(got.has_value()) << FormatValue(c.in) << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << FormatValue(c.in);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  EXPECT_EQ(permArg(Object{}, "perm").error().message(), R"(missing arg "perm")");
}

}  // namespace
}  // namespace corvin
