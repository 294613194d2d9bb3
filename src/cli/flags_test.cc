/*
 * Checks the helpers behind the program's command line with tables of inputs and exact results:
 * the track implied by the program name, base names, track validation, the capability and skip
 * sets, the user name and the limits of --timeout. The timeout test goes through defineFlags and
 * FlagSet::Parse together, so it covers the real option definition and its error text. The user
 * name test changes the process environment and puts it back afterwards.
 */
#include "cli/flags.h"

#include <cstdlib>

#include "base/connection.h"

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(FlagsTest, DeriveArgv0Track) {
  struct Case {
    std::string argv0, track;
  };
  // Case and leading directories don't matter, and a trailing slash is dropped first, but the name
  // must end in "-test". "styx-test.exe" and plain "styx" therefore imply no track.
  const std::vector<Case> cases = {
      {"styx-test", "styx"},
      {"dotl-test", "dotl"},
      {"DOTL-TEST", "dotl"},
      {"Styx-Test", "styx"},
      {"/usr/local/bin/dotl-test", "dotl"},
      {"./build/bin/styx-test", "styx"},
      {"styx", ""},
      {"dotl", ""},
      {"styx-test.exe", ""},
      {"corvin", ""},
      {"-test", ""},
      {"9p-test", ""},
      {"styx-test/", "styx"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deriveArgv0Track(c.argv0), c.track) << c.argv0;
  }
}

TEST(FlagsTest, ProgramBaseNameKeepsLetters) {
  struct Case {
    std::string argv0, name;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/DOTL-TEST", "DOTL-TEST"},
      {"corvin", "corvin"},
      {"a/b/", "b"},
      {"/", "/"},
      {"", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(programBaseName(c.argv0), c.name) << c.argv0;
}

TEST(FlagsTest, ParseTrack) {
  struct Case {
    std::string value;
    std::string track;  // empty: an error is expected
    std::string error;
  };
  // Surrounding space is not trimmed, so " styx" is refused. The newline in the last row must
  // appear escaped in the message.
  const std::vector<Case> cases = {
      {"", "styx", ""},
      {"styx", "styx", ""},
      {"dotl", "dotl", ""},
      {"STYX", "", "invalid --track \"STYX\": want dotl or styx"},
      {" styx", "", "invalid --track \" styx\": want dotl or styx"},
      {"9p\n", "", "invalid --track \"9p\\n\": want dotl or styx"},
  };
  for (const Case& c : cases) {
    auto r = parseTrack(c.value);
    if (c.track.empty()) {
      // Stops the test before error() is called on a result that holds a value.
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.track);
    }
  }
}

TEST(FlagsTest, CapAndSkipSets) {
  using Set = std::set<std::string>;
  struct Case {
    std::string text;
    Set items;
  };
  // Items are split at commas and trimmed of spaces and tabs at both ends, and empty ones vanish.
  // Inner spaces stay, so "\ta b\t,a b" yields "a b" twice, which the set holds once.
  const std::vector<Case> cases = {
      {"", {}},
      {",,", {}},
      {" permissions , ,xattr_writable ", {"permissions", "xattr_writable"}},
      {"permissions,,xattr_writable", {"permissions", "xattr_writable"}},
      {"\ta b\t,a b", {"a b"}},
      {"permissions,xattr_writable,rename_cycle_detect",
       {"permissions", "xattr_writable", "rename_cycle_detect"}},
  };
  for (const Case& c : cases) {
    cliFlags f;
    // The same text goes into both fields, as the two lists must be split by the same rules.
    f.caps = c.text;
    f.skip = c.text;
    EXPECT_EQ(f.capSet(), c.items) << c.text;
    EXPECT_EQ(f.skipSet(), c.items) << c.text;
  }
}

TEST(FlagsTest, UserNameReadsEnvironment) {
  const char* saved = std::getenv("USER");
  // Copied because the pointer from getenv may stop being valid once setenv or unsetenv changes
  // the variable.
  std::string keep = saved ? saved : "";
  setenv("USER", "alice", 1);
  EXPECT_EQ(userName(), "alice");
  unsetenv("USER");
  EXPECT_EQ(userName(), "");
  // If USER was unset at the start, the unsetenv above has already restored that state.
  if (saved) setenv("USER", keep.c_str(), 1);
}

// The per-request wait: never negative, and the largest value the duration
// reader accepts works as "no sooner than the run's own deadline".
TEST(FlagsTest, TimeoutRange) {
  struct Case {
    std::string value;
    std::string err;  // empty: accepted
  };
  // The longest accepted value equals 2^63 - 1 nanoseconds. One nanosecond more can't be read at
  // all and gives "parse error", while negative values are read correctly and then fail the
  // option's minimum of zero, giving "value out of range".
  const std::vector<Case> cases = {
      {"0s", ""},
      {"5s", ""},
      {"2562047h47m16.854775807s", ""},
      {"-1ns", "invalid value \"-1ns\" for flag -timeout: value out of range"},
      {"-5s", "invalid value \"-5s\" for flag -timeout: value out of range"},
      {"2562047h47m16.854775808s", "invalid value \"2562047h47m16.854775808s\" for flag -timeout: parse error"},
      {"99999999999999h", "invalid value \"99999999999999h\" for flag -timeout: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    cliFlags f;
    FlagSet fs;
    // The empty track and user only affect other options' defaults.
    defineFlags(fs, f, "", "");
    FlagParseResult r = fs.Parse({"--timeout=" + c.value});
    if (c.err.empty()) {
      EXPECT_EQ(r.status, FlagParseResult::Status::kOk) << r.message;
      // A deadline that far ahead is held at the clock's end, not wrapped.
      EXPECT_GE(DeadlineAfter(f.timeout), Clock::now());
    } else {
      EXPECT_EQ(r.status, FlagParseResult::Status::kError);
      EXPECT_EQ(r.message, c.err);
    }
  }
}

}  // namespace
}  // namespace corvin
