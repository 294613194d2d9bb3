/*
 * Drives the whole command line in-process through corvinMain and checks the exit code, both
 * output streams and the level loads it asks for. The fixture replaces standard input with a
 * string and the level loader with a recording fake, and pins the environment variables that
 * corvinMain depends on. Usage pages and validator output are computed by calling the same helpers
 * directly, so those tests check which mode ran rather than its wording. The last group bypasses
 * corvinMain and tests how parsed options land in the option record.
 */
#include "cli/corvin_main.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/usage.h"
#include "diag/validate.h"

namespace corvin {
namespace {

using Strings = std::vector<std::string>;

// The help page the program prints when invoked as `program`.
std::string usageFor(std::string_view program, std::string_view derived) {
  cliFlags f;
  FlagSet fs;
  // The user name must equal the one SetUp puts in USER, because the page shows it as the default
  // of the uname option.
  defineFlags(fs, f, derived, "tester");
  std::ostringstream out;
  writeUsage(out, program, derived, fs);
  return out.str();
}

// The environment is shared by the whole process, so each test starts from a known state and puts
// USER back afterwards. A test that wants profiling sets its variable in its own body, after SetUp
// has cleared it.
class CorvinMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv, which may invalidate the pointer from getenv. An unset
    // USER leaves savedUser_ empty, which TearDown can tell apart from a USER set to the empty
    // string.
    if (const char* u = std::getenv("USER")) savedUser_ = u;
    setenv("USER", "tester", 1);
    // Keeps a profile requested in the caller's environment from starting during these tests.
    unsetenv("9PTEST_CPUPROFILE");
  }
  void TearDown() override {
    if (savedUser_) setenv("USER", savedUser_->c_str(), 1);
    else unsetenv("USER");
    unsetenv("9PTEST_CPUPROFILE");
  }

  struct Outcome {
    int code;
    std::string out, err;
    Strings loads;  // "<track>/<extended>" per loader call
  };

  // Runs one command line to completion with its own streams and loader, so consecutive calls in a
  // test share nothing but the environment. The loader writes into `o` by reference, which works
  // because corvinMain returns before `o` does.
  Outcome run(const Strings& args, const std::string& input = "") {
    Outcome o;
    MainEnv env;
    std::istringstream in(input);
    env.in = &in;
    // Only the version report and the listing go through this loader. A run takes its levels from
    // builtinRunEnv, so run cases record no loads and print the real first level, Handshake,
    // instead of "styx level".
    env.loadLevels = [&o](std::string_view track, bool extended) -> Result<std::vector<Level>> {
      o.loads.push_back(std::string(track) + (extended ? "/ext" : "/base"));
      Level l;
      l.Order = 1;
      l.Name = std::string(track) + " level";
      // The namespace is needed: inside a class derived from ::testing::Test, a bare `Test` names
      // the base class.
      corvin::Test t;
      t.Name = "only test";
      t.Codename = "one";
      t.Version = 2;
      l.Tests.push_back(t);
      return std::vector<Level>{l};
    };
    std::ostringstream out, err;
    o.code = corvinMain(args, out, err, env);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  std::optional<std::string> savedUser_;
};

// Both tracks are reported, styx first, whatever --track says. The text is the same with
// --extended because the fake returns one level with one version 2 test either way; only the
// recorded loads differ.
constexpr std::string_view kVersionReport =
    "corvin " CORVIN_PROJECT_VERSION "-SLOP\n"
    "  track styx   v1.2.0-SLOP   (corpus tick 2, 1 levels)\n"
    "  track dotl   v1.1.0-SLOP   (corpus tick 2, 1 levels)\n";

// Fixes the order in which corvinMain looks at its modes: help, version, track check, validation,
// listing, then the address. Many rows combine two modes, and the expected result shows which one
// wins.
TEST_F(CorvinMainTest, Dispatch) {
  struct Case {
    Strings args;
    int code;
    std::string out;
    std::string err;
    // An empty list asserts that the loader was never called, and the order of entries matters
    // too.
    Strings loads;
  };
  // An empty derived track stands for a program name that selects no track, as with "corvin".
  const std::string general = usageFor("corvin", "");
  const std::string dotlPage = usageFor("dotl-test", "dotl");
  const std::string styxList = "Level 1: styx level\n  1. [one] only test\n\n";
  const std::string dotlList = "Level 1: dotl level\n  1. [one] only test\n\n";
  // The run rows rely on nothing listening on port 1 of the loopback address. In the `--` rows,
  // whatever follows the separator is positional, so "--list" is taken as an address and fails for
  // lack of a port. With "--h" parsing stops at once, which is why "--bogus" after it goes
  // unnoticed.
  const std::vector<Case> cases = {
      {{"corvin", "--help"}, 0, "", general, {}},
      {{"corvin", "-help"}, 0, "", general, {}},
      {{"corvin", "-h"}, 0, "", general, {}},
      {{"corvin", "--h", "--bogus"}, 0, "", general, {}},
      // Help is looked at before the version.
      {{"corvin", "--help", "--version"}, 0, "", general, {}},
      {{"corvin", "--version"}, 0, std::string(kVersionReport), "", {"styx/base", "dotl/base"}},
      // The version report comes before the track check.
      {{"corvin", "--version", "--track=nope", "--extended"}, 0, std::string(kVersionReport), "",
       {"styx/ext", "dotl/ext"}},
      {{"corvin", "--track=STYX"}, 2, "", "invalid --track \"STYX\": want dotl or styx\n", {}},
      {{"corvin", "--track=STYX", "--list"}, 2, "",
       "invalid --track \"STYX\": want dotl or styx\n", {}},
      {{"corvin", "--track=", "--list"}, 0, styxList, "", {"styx/base"}},
      {{"corvin", "-list", "-track", "dotl", "-extended"}, 0, dotlList, "", {"dotl/ext"}},
      {{"dotl-test", "--list"}, 0, dotlList, "", {"dotl/base"}},
      {{"/opt/bin/DOTL-TEST", "--list"}, 0, dotlList, "", {"dotl/base"}},
      {{"dotl-test", "--track=styx", "--list"}, 0, styxList, "", {"styx/base"}},
      // The page follows the invocation name, never --track.
      {{"dotl-test", "--track=styx", "--help"}, 0, "", dotlPage, {}},
      {{"corvin", "--track=dotl", "--help"}, 0, "", general, {}},
      {{"corvin", "--validate", "--track=x"}, 2, "",
       "invalid --track \"x\": want dotl or styx\n", {}},
      {{"corvin", "--list", "tcp://localhost:1"}, 0, styxList, "", {"styx/base"}},
      {{"corvin"}, 0, "", general, {}},
      {{"corvin", "--verbose", "--"}, 0, "", general, {}},
      // Options after the address are positional arguments.
      {{"corvin", "tcp://localhost:1", "--verbose"}, 2, "", general, {}},
      {{"corvin", "a", "b"}, 2, "", general, {}},
      // A run dials per test: a refused port ends it under the first level header.
      {{"corvin", "tcp://127.0.0.1:1"}, 2,
       "\n Level 1: Handshake\nconnect: dial tcp 127.0.0.1:1: connect: connection refused\n", "",
       {}},
      {{"corvin", "--", "--list"}, 2,
       "\n Level 1: Handshake\nconnect: dial tcp: address --list: missing port in address\n", "",
       {}},
      {{"corvin", "stdio://./srv?args=-x", "-v"}, 2, "", general, {}},
      // The address is checked before anything runs.
      {{"corvin", ""}, 2, "", "empty address\n", {}},
      {{"corvin", "ftp://host/x"}, 2, "",
       "unsupported scheme \"ftp\"; supported: tcp, stdio, ws, wss\n", {}},
      {{"corvin", "stdio://"}, 2, "", "stdio:// URL has no command path\n", {}},
  };
  for (const Case& c : cases) {
    // Names the failing command line, since all rows share the same four checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.loads, c.loads);
  }
}

TEST_F(CorvinMainTest, ValidateReadsStandardInputOrTheFile) {
  const std::string frame = "1300000064ffff002000000600395032303030";
  // Calls the validator without the command line, giving the expected result for the same input.
  // The test thus holds the routing to account, not the validator's own text.
  auto direct = [](const std::string& fileName, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = runValidate(fileName, in, out, err);
    return Outcome{code, out.str(), err.str(), {}};
  };
  struct Case {
    Strings args;
    std::string input;
    std::string fileName;
  };
  const std::string missing = "/nonexistent/dir/frame.hex";
  // The last row supplies a good frame on standard input together with a missing file, so it
  // passes only if the file name takes precedence.
  const std::vector<Case> cases = {
      {{"corvin", "--validate"}, frame, ""},
      {{"corvin", "--validate"}, "zz\n", ""},
      {{"corvin", "--validate"}, "", ""},
      // Validation is looked at before listing and before the address.
      {{"corvin", "--list", "--validate", "tcp://localhost:1"}, frame, ""},
      {{"corvin", "--validate", "--file", missing}, frame, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome want = direct(c.fileName, c.input);
    Outcome got = run(c.args, c.input);
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    // Also proves that "--list" next to "--validate" did not load any levels.
    EXPECT_TRUE(got.loads.empty());
  }
  // The cases above are not all alike: a good frame, bad hex, a missing file.
  EXPECT_EQ(direct("", frame).code, 0);
  EXPECT_EQ(direct("", "zz\n").code, 2);
  EXPECT_TRUE(direct(missing, "").err.starts_with("Error opening file: "));
}

// Each bad option must give exit code 2, nothing on standard output, and one message line followed
// by the full page on standard error.
TEST_F(CorvinMainTest, OptionErrorsPrintMessageThenUsage) {
  struct Case {
    Strings args;
    std::string message;
  };
  // Messages name the option with a single dash however it was typed. Number errors come in two
  // kinds: "big" and "-5" do not parse as unsigned, while the twenty-digit value has the right
  // form but exceeds even 64 bits. A timeout needs a unit, so "5" is refused.
  const std::vector<Case> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--List"}, "flag provided but not defined: -List"},
      {{"--list=maybe"}, "invalid boolean value \"maybe\" for -list: parse error"},
      {{"--verbose="}, "invalid boolean value \"\" for -verbose: parse error"},
      {{"--msize", "big"}, "invalid value \"big\" for flag -msize: parse error"},
      {{"--msize=-5"}, "invalid value \"-5\" for flag -msize: parse error"},
      {{"--msize=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -msize: value out of range"},
      {{"--timeout=5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"-timeout", "soon"}, "invalid value \"soon\" for flag -timeout: parse error"},
      {{"--aname"}, "flag needs an argument: -aname"},
      {{"--list", "--set"}, "flag needs an argument: -set"},
      {{"---list"}, "bad flag syntax: ---list"},
      {{"-=x"}, "bad flag syntax: -=x"},
      // An error ends parsing even when help was asked for earlier.
      {{"--help", "--nope"}, "flag provided but not defined: -nope"},
  };
  // Repeats the table under a second name to show that the message stays the same while the page
  // follows the name.
  for (const std::string program : {"corvin", "styx-test"}) {
    const std::string page = usageFor(program, deriveArgv0Track(program));
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      // The name goes first because corvinMain drops args[0] before parsing; without it the first
      // option would be swallowed.
      Strings args = {program};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Outcome o = run(args);
      EXPECT_EQ(o.code, 2);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, c.message + "\n" + page);
    }
  }
}

TEST_F(CorvinMainTest, MissingProfileDirectoryIsReportedAndTheProgramGoesOn) {
  // Must be set before run, as corvinMain reads it before it parses any option.
  setenv("9PTEST_CPUPROFILE", "/nonexistent/dir/p.prof", 1);
  Outcome o = run({"corvin", "--list"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "cpuprofile: open /nonexistent/dir/p.prof: no such file or directory\n");
  EXPECT_EQ(o.out, "Level 1: styx level\n  1. [one] only test\n\n");

  // The run path goes on too, into the run itself.
  o = run({"corvin", "tcp://127.0.0.1:1"});
  // This 2 comes from the refused connection, not from the profile: the listing above had the same
  // profile error and returned 0.
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "cpuprofile: open /nonexistent/dir/p.prof: no such file or directory\n");
  EXPECT_EQ(o.out, "\n Level 1: Handshake\nconnect: dial tcp 127.0.0.1:1: connect: connection refused\n");
}

TEST_F(CorvinMainTest, EmptyProfileVariableMeansNoProfiling) {
  // Set but empty differs from unset for getenv, yet corvinMain passes an empty path on in both
  // cases.
  setenv("9PTEST_CPUPROFILE", "", 1);
  Outcome o = run({"corvin", "--version"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
}

// The option record as the parser leaves it.
cliFlags parseFlags(const Strings& args, std::string_view derived = "",
                    std::string_view user = "tester") {
  // Parsing writes through `fs` into `f`, so `f` is complete once Parse returns and can be handed
  // back by value.
  cliFlags f;
  FlagSet fs;
  defineFlags(fs, f, derived, user);
  FlagParseResult r = fs.Parse(args);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. A failed parse is therefore reported and the test continues with
  // the record as it is.
  EXPECT_EQ(r.status, FlagParseResult::Status::kOk) << r.message;
  return f;
}

TEST(DefineFlagsTest, Defaults) {
  cliFlags f = parseFlags({});
  EXPECT_EQ(f.msize, 8192u);
  EXPECT_EQ(f.timeout, std::chrono::seconds(5));
  EXPECT_EQ(f.caps, "permissions,xattr_writable,rename_cycle_detect");
  EXPECT_EQ(f.uname, "tester");
  EXPECT_EQ(f.track, "styx");
  EXPECT_FALSE(f.extended || f.list || f.verbose || f.noColor || f.help || f.showVersion ||
               f.validate || f.introspect || f.noCleanup);
  EXPECT_TRUE(f.set.values.empty());
  // The track derived from the program name is only a default, so an explicit --track overrides
  // it.
  EXPECT_EQ(parseFlags({}, "dotl").track, "dotl");
  EXPECT_EQ(parseFlags({"--track=styx"}, "dotl").track, "styx");
  EXPECT_EQ(parseFlags({}, "", "").uname, "");
}

TEST(DefineFlagsTest, EveryOptionReachesItsField) {
  // Mixes the "--name=value" and "--name value" spellings, and gives --aname twice to test
  // repetition.
  cliFlags f = parseFlags({"--extended", "--aname=/srv", "--uname", "bob", "--test", "walk",
                           "--codename=wad", "--list", "--verbose", "--no-color", "--msize=0x2000",
                           "--timeout=1m30s", "--help", "--version", "--validate", "--file=f.hex",
                           "--send=Tversion", "--expect=Rversion", "--caps= permissions , ,xattr_writable ",
                           "--skip=slow,,", "--introspect", "--set", "a=1", "--set=b=2",
                           "--track=dotl", "--scratch-dir=tmp", "--no-cleanup", "--aname=/x"});
  EXPECT_TRUE(f.extended);
  EXPECT_EQ(f.aname, "/x");  // repeated: the last one wins
  EXPECT_EQ(f.uname, "bob");
  EXPECT_EQ(f.test, "walk");
  EXPECT_EQ(f.codename, "wad");
  EXPECT_TRUE(f.list && f.verbose && f.noColor && f.help && f.showVersion && f.validate &&
              f.introspect && f.noCleanup);
  // The 0x prefix is honoured, giving 8192; below, 1m30s adds up to 90 seconds.
  EXPECT_EQ(f.msize, 0x2000u);
  EXPECT_EQ(f.timeout, std::chrono::seconds(90));
  EXPECT_EQ(f.fileName, "f.hex");
  EXPECT_EQ(f.sendType, "Tversion");
  EXPECT_EQ(f.expectType, "Rversion");
  // The list is split at commas, each item is trimmed, and blank items are dropped: " permissions
  // , ,xattr_writable " yields two names, and "slow,," yields one.
  EXPECT_EQ(f.capSet(), (std::set<std::string>{"permissions", "xattr_writable"}));
  EXPECT_EQ(f.skipSet(), (std::set<std::string>{"slow"}));
  // --set accumulates, in order, without splitting.
  EXPECT_EQ(f.set.values, (Strings{"a=1", "b=2"}));
  EXPECT_EQ(f.track, "dotl");
  EXPECT_EQ(f.scratchDir, "tmp");
}

}  // namespace
}  // namespace corvin
