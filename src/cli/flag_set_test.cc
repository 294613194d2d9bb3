/*
 * Checks the option parser through its public methods: stored defaults, accepted syntax, exact
 * error texts, help requests and the defaults listing. Most parsing cases run in tables, where
 * each row gets a fresh Bound so that values set by one row can't leak into the next. The expected
 * messages and listing are compared character for character, so a change of wording in the parser
 * has to be repeated here. The last test covers the text form of the repeatable option's value on
 * its own.
 */
#include "cli/flag_set.h"

#include <sstream>

#include <gtest/gtest.h>

namespace corvin {
namespace {

using Status = FlagParseResult::Status;
using Strings = std::vector<std::string>;

// One variable of each option kind, with a set bound to them. The setters hold the addresses of
// this object's own members, so a copy's fs would still write into the original; build a new one
// instead of copying.
struct Bound {
  bool b = false;
  std::string s;
  uint64_t n = 0;
  Duration d{0};
  stringSliceFlag v;
  FlagSet fs;

  Bound() {
    fs.BoolVar(&b, "b", false, "a bool");
    // The defaults for s, n and d differ from the member initializers, so the defaults test can
    // tell that defining an option really wrote to its variable.
    fs.StringVar(&s, "s", "dflt", "a string");
    fs.Uint64Var(&n, "n", 7, "a number");
    fs.DurationVar(&d, "d", std::chrono::seconds(5), "a duration");
    fs.Var(&v, "v", "repeatable");
  }
};

TEST(FlagSetTest, DefinitionStoresDefaults) {
  Bound f;
  EXPECT_FALSE(f.b);
  EXPECT_EQ(f.s, "dflt");
  EXPECT_EQ(f.n, 7u);
  EXPECT_EQ(f.d, std::chrono::seconds(5));
  // Var takes no default, so the list must still be as it was constructed.
  EXPECT_TRUE(f.v.values.empty());
}

TEST(FlagSetTest, AcceptedSyntax) {
  // A row states the whole expected outcome, not just the option it sets. The other fields must
  // therefore still hold their defaults, which shows that one option does not disturb another.
  struct Case {
    Strings args;
    bool b;
    std::string s;
    uint64_t n;
    Duration d;
    Strings v;
    Strings positional;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const Duration d5 = seconds(5);
  // The number rows cover the prefixes: "0x10" is 16, "010" is octal 8, "0b101" is 5 and "0o17" is
  // 15. Repeating a plain option keeps the last value, while repeating -v appends, duplicates
  // included, and does not split at commas.
  const std::vector<Case> cases = {
      {{}, false, "dflt", 7, d5, {}, {}},
      {{"-b"}, true, "dflt", 7, d5, {}, {}},
      {{"--b"}, true, "dflt", 7, d5, {}, {}},
      {{"-b=false"}, false, "dflt", 7, d5, {}, {}},
      {{"--b=T"}, true, "dflt", 7, d5, {}, {}},
      {{"--b=1", "--b=0"}, false, "dflt", 7, d5, {}, {}},
      {{"-b=FALSE", "-b=True"}, true, "dflt", 7, d5, {}, {}},
      {{"-b=f"}, false, "dflt", 7, d5, {}, {}},
      // A bare boolean never takes the next argument as its value.
      {{"-b", "false"}, true, "dflt", 7, d5, {}, {"false"}},
      {{"-s", "x"}, false, "x", 7, d5, {}, {}},
      {{"--s=x=y"}, false, "x=y", 7, d5, {}, {}},
      {{"--s="}, false, "", 7, d5, {}, {}},
      {{"-s", "-b"}, false, "-b", 7, d5, {}, {}},
      {{"-s", "a", "--s", "b"}, false, "b", 7, d5, {}, {}},
      {{"-n", "0x10"}, false, "dflt", 16, d5, {}, {}},
      {{"-n=010"}, false, "dflt", 8, d5, {}, {}},
      {{"-n=0b101"}, false, "dflt", 5, d5, {}, {}},
      {{"-n=0o17"}, false, "dflt", 15, d5, {}, {}},
      {{"-n=18446744073709551615"}, false, "dflt", UINT64_MAX, d5, {}, {}},
      {{"-d", "500ms"}, false, "dflt", 7, milliseconds(500), {}, {}},
      {{"-d=1m30s"}, false, "dflt", 7, seconds(90), {}, {}},
      {{"-v", "a=1", "--v=b=2"}, false, "dflt", 7, d5, {"a=1", "b=2"}, {}},
      {{"-v", "a,b", "-v", "a,b"}, false, "dflt", 7, d5, {"a,b", "a,b"}, {}},
      // Parsing stops at the first positional argument ...
      {{"addr", "-b"}, false, "dflt", 7, d5, {}, {"addr", "-b"}},
      {{"-b", "addr", "-s", "x"}, true, "dflt", 7, d5, {}, {"addr", "-s", "x"}},
      // ... and just after a lone "--", which is dropped.
      {{"--", "-b"}, false, "dflt", 7, d5, {}, {"-b"}},
      {{"-b", "--", "--", "x"}, true, "dflt", 7, d5, {}, {"--", "x"}},
      // A lone dash is an argument, not an option.
      {{"-", "-b"}, false, "dflt", 7, d5, {}, {"-", "-b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Built inside the loop because parsing changes the fields, and v would go on growing from row
    // to row.
    Bound f;
    FlagParseResult r = f.fs.Parse(c.args);
    // A wrong status ends the whole test here, since the field checks below would mean little
    // after a failed parse.
    ASSERT_EQ(r.status, Status::kOk) << r.message;
    EXPECT_EQ(f.b, c.b);
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.d, c.d);
    EXPECT_EQ(f.v.values, c.v);
    EXPECT_EQ(r.positional, c.positional);
  }
}

TEST(FlagSetTest, Errors) {
  struct Case {
    Strings args;
    std::string message;
  };
  // Messages name the option with one dash however it was typed, so "--nope=3" reports -nope, but
  // a syntax error repeats the entire argument. "08" fails because the leading zero makes it
  // octal. The uint just above the 64-bit maximum says "value out of range", while an oversized
  // duration says "parse error", as DurationVar replaces the reader's own message.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=3"}, "flag provided but not defined: -nope"},
      {{"-b", "--B"}, "flag provided but not defined: -B"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"--b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-b=\t"}, "invalid boolean value \"\\t\" for -b: parse error"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=-1"}, "invalid value \"-1\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n=08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -n: value out of range"},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error"},
      {{"-d=5x"}, "invalid value \"5x\" for flag -d: parse error"},
      {{"-d=99999999999h"}, "invalid value \"99999999999h\" for flag -d: parse error"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "--n"}, "flag needs an argument: -n"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=b"}, "bad flag syntax: -=b"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-b", "--="}, "bad flag syntax: --="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Bound f;
    FlagParseResult r = f.fs.Parse(c.args);
    EXPECT_EQ(r.status, Status::kError);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(FlagSetTest, FailedValueLeavesFieldUntouched) {
  Bound f;
  // The first -n stores 9 and the second fails before assigning. The field keeps 9 rather than
  // going back to the default 7, because Parse does not undo earlier options.
  ASSERT_EQ(f.fs.Parse({"-n", "9", "-n", "zz"}).status, Status::kError);
  EXPECT_EQ(f.n, 9u);
}

TEST(FlagSetTest, ShortHelpIsNotAnOptionButAsksForHelp) {
  // Bound defines no "h", so the name falls through to the help check. In the third row -h ends
  // the parse before the undefined -x can raise an error, and in the last the "=1" is split off
  // before the lookup.
  for (const Strings& args : std::vector<Strings>{{"-h"}, {"--h"}, {"-b", "-h", "-x"}, {"-h=1"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Bound f;
    EXPECT_EQ(f.fs.Parse(args).status, Status::kHelp);
  }
  // After the first positional argument it is just another argument.
  Bound f;
  FlagParseResult r = f.fs.Parse({"addr", "-h"});
  EXPECT_EQ(r.status, Status::kOk);
  EXPECT_EQ(r.positional, (Strings{"addr", "-h"}));
}

TEST(FlagSetTest, PrintDefaults) {
  bool on = true, off = false, x = false;
  std::string s1, s2;
  uint64_t zero = 0, n = 0;
  Duration d0{0}, d{0};
  stringSliceFlag v;
  FlagSet fs;
  // Defined first but expected last, which shows that the listing follows names and not definition
  // order. The quotes inside the default must come out escaped.
  fs.StringVar(&s2, "zeta", "a \"q\"", "quoted default");
  fs.BoolVar(&on, "on", true, "default true");
  fs.BoolVar(&off, "off", false, "default false");
  fs.BoolVar(&x, "x", false, "one letter");
  fs.StringVar(&s1, "empty", "", "no default shown");
  fs.Uint64Var(&zero, "nought", 0, "zero uint");
  fs.Uint64Var(&n, "msize", 8192, "client msize");
  // A zero default prints no "(default ...)" part, as with the empty string, the zero uint and the
  // false booleans around it.
  fs.DurationVar(&d0, "never", Duration{0}, "zero duration");
  fs.DurationVar(&d, "timeout", std::chrono::seconds(5), "per-op timeout");
  // The newline must continue on the next line with the same indent as the first line of help.
  fs.Var(&v, "set", "two\nlines");
  std::ostringstream out;
  fs.PrintDefaults(out);
  EXPECT_EQ(out.str(),
            "  -empty string\n    \tno default shown\n"
            "  -msize uint\n    \tclient msize (default 8192)\n"
            "  -never duration\n    \tzero duration\n"
            "  -nought uint\n    \tzero uint\n"
            "  -off\n    \tdefault false\n"
            "  -on\n    \tdefault true (default true)\n"
            "  -set value\n    \ttwo\n    \tlines\n"
            "  -timeout duration\n    \tper-op timeout (default 5s)\n"
            "  -x\tone letter\n"
            "  -zeta string\n    \tquoted default (default \"a \\\"q\\\"\")\n");
}

TEST(StringSliceFlagTest, TextFormJoinsWithCommas) {
  stringSliceFlag v;
  EXPECT_EQ(v.String(), "");
  v.Set("a=1");
  // Set stores the text whole, so this is one item. Joined, the two items read "a=1,b=2,3", from
  // which the item boundaries can't be recovered.
  v.Set("b=2,3");
  EXPECT_EQ(v.String(), "a=1,b=2,3");
}

}  // namespace
}  // namespace corvin
