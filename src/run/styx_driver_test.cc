/*
 * Runs the driver in process against a small tree server and compares the exit code, the printed
 * text character by character and, in many tests, the requests the server saw. Levels come from
 * JSON written inline and loaded through loadTree; run() adds the context, target and operation
 * table, and the dialer decides whether a connection is made. The runAll tests go one layer
 * higher, through loading and test selection. Most tests share suiteLevels() and the expected-text
 * constants, so a changed test name, count or report format has to be followed through all of
 * them.
 */
#include "run/styx_driver.h"

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fixtures/loader.h"
#include "fixtures/testing/test_tree.h"
#include "interp/styx/styx_ops.h"
#include "interp/styx/styx_session.h"
#include "interp/styx/testing/script_server.h"
#include "run/run_all.h"

namespace corvin {
namespace {

using styxtest::DescribeRequests;
using styxtest::RequestLog;
using styxtest::ScriptServer;

// The program's own operations, plus one defect: "tflush" throws, so a test
// that uses it is abandoned by an exception unwinding through the driver.
const StyxOpTable& testOps() {
  // Built on the first call and kept for the life of the program, so the reference handed to each
  // run stays valid.
  static const StyxOpTable ops =
      StyxOperations().With("tflush", [](StyxSession&, const Object&) -> Result<OpResult> {
        // Thrown, not returned as a failed Result: a failed Result would come back to the caller
        // as a value, while this has to leave through the driver's stack frames.
        throw std::runtime_error("operation defect");
      });
  return ops;
}

// The tiny tree server of the operation tests, reached through the dial seam.
struct treeServer {
  // Declared before the server, which takes its address: members are built in this order and
  // destroyed in reverse, so the log exists for as long as the server does.
  RequestLog log;
  ScriptServer server{styxtest::TinyTreeServer(&log)};

  TargetDialer dialer() {
    // Captures this, so the dialer must not outlive the treeServer. The timeout, stderr collector
    // and target are ignored: whatever the target says, the connection goes to the scripted
    // server.
    return [this](Duration, StderrCollector*, const Target&) -> Result<DialResult> {
      return server.Dial();
    };
  }
  std::vector<std::string> Requests() const { return DescribeRequests(log.Snapshot()); }
  size_t Connections() const { return static_cast<size_t>(server.Dials()); }
};

// Used twice, as the dial error and in the expected output, where the driver puts "connect: " in
// front of it.
const std::string kRefused = "dial tcp 127.0.0.1:5640: connect: connection refused";

// Dials `server` `good` times, then refuses as a closed port does.
TargetDialer refusingAfter(treeServer* server, int good) {
  // Held through a shared pointer so that copies of the returned dialer count down the same
  // number. With good = 1 the first call connects and leaves 0, and the second is refused.
  auto left = std::make_shared<int>(good);
  return [server, left](Duration, StderrCollector*, const Target&) -> Result<DialResult> {
    if (*left <= 0) return Fail(kRefused);
    --*left;
    return server->server.Dial();
  };
}

// The files are pairs of relative path and content. The track is fixed to "styx", also for the
// runAll cases that ask for another one, since those pass their own loader.
std::vector<Level> loadTree(const std::vector<std::pair<std::string, std::string>>& files) {
  return fixturetest::LoadTree("styx", files);
}

using fixturetest::Fixture;

// A fragment without outer braces, meant to be spliced into a Fixture body. That is why
// suiteLevels() can put "tags" or "requires" and a comma in front of it.
const std::string kVersionStep = R"("steps": [{"op": "tversion", "expect": {"type_name": "Rversion"}}])";
// The attach result is saved as "root" and the cleanup takes its fid from there, so the cleanup
// only works on the session that ran the step.
const std::string kAttachSteps =
    R"("steps": [{"op": "tattach", "args": {"uname": "{{/uname}}"}, "save": "root",
                  "expect": {"type_name": "Rattach"}}],
       "cleanup": [{"op": "tclunk", "args": {"fid": "{{/root/fid}}"}}])";

// Level 1: a pass, a tag skip, a requires skip. Level 2: a pass with a
// cleanup, a failing walk with a cleanup, and a test after it.
std::vector<Level> suiteLevels() {
  // Six tests, three per level, which is where the "/6" and "/3" in the expected texts come from.
  // The failing test is the only one without "works" in its name, so the filter "works" selects
  // the other five: three that pass and two that are skipped.
  return loadTree({
      {"01_handshake/level.json", R"({"name": "Handshake", "summary": "s"})"},
      {"01_handshake/01_version.json", Fixture("version works", "wad", kVersionStep)},
      {"01_handshake/02_tagged.json",
       Fixture("tagged test works", "tgd", R"("tags": ["lenient-nlink", "diod"], )" + kVersionStep)},
      {"01_handshake/03_locks.json",
       Fixture("needs locks works", "lck", R"("requires": ["permissions", "lock"], )" + kVersionStep)},
      {"02_walk/level.json", R"({"name": "Walk", "summary": "s"})"},
      {"02_walk/01_attach.json", Fixture("attach works", "att", kAttachSteps)},
      {"02_walk/02_missing.json",
       R"({"name": "walk to a missing name", "codename": "wlk",
           "description": "Walks to a name\nthat is not there.", "hint": "Answer Twalk.",
           "steps": [{"op": "tattach", "args": {"uname": "{{/uname}}"}, "save": "root"},
                     {"op": "twalk", "args": {"from": "{{/root/fid}}", "names": ["missing"]},
                      "expect": {"type_name": "Rwalk"}}],
           "cleanup": [{"op": "tclunk", "args": {"fid": "{{/root/fid}}"}}]})"},
      {"02_walk/03_after.json", Fixture("after the failure works", "aft", kVersionStep)},
  });
}

// These values decide the two skips. "diod" matches the second tag of [tgd], and the capabilities
// contain "permissions" but not "lock", so [lck] lacks one of the two it requires.
cliFlags baseFlags() {
  cliFlags f;
  f.uname = "glenda";
  f.caps = "permissions,xattr_writable,rename_cycle_detect";
  f.skip = "diod";
  f.timeout = std::chrono::seconds(5);
  f.track = "styx";
  return f;
}

// Fills the driver's parameter only: the dialers in these tests do not look at it.
Target tcpTarget() {
  Target t;
  t.Scheme = "tcp";
  t.Host = "127.0.0.1:5640";
  return t;
}

struct RunResult {
  int code;
  std::string out;
};

// The budget becomes the deadline of the whole run, not of one test. The default leaves ample
// room, and zero gives a context that has already run out. If the driver throws, the exception
// passes through here and there is no RunResult.
RunResult run(const std::vector<Level>& levels, const cliFlags& f, const TargetDialer& dial,
              runObserver* observer = nullptr,
              Clock::duration budget = std::chrono::seconds(300)) {
  Context ctx = Context::WithTimeout(budget);
  std::ostringstream out;
  int code = runStyx(ctx, out, levels, f, tcpTarget(), testOps(), dial, observer);
  return {code, out.str()};
}

// A tag skip names only the tag that matched, "diod" and not "lenient-nlink", while a requires
// skip lists the full requirement, including the capability that is present.
const std::string kSuiteHeaderAndPasses =
    "\n"
    " Level 1: Handshake\n"
    "   ok  [wad] version works\n"
    "  skip  [tgd] tagged test works (tag: diod)\n"
    "  skip  [lck] needs locks works (requires: permissions, lock)\n"
    "\n"
    " Level 2: Walk\n"
    "   ok  [att] attach works\n";

// Arguments are shown after substitution, so the walk reads from=1 and not {{/root/fid}}. The
// report gives the attached fid as 1 while the server's log shows it as 0, so the two are not to
// be compared number by number. The line break in the description gives two indented lines.
const std::string kWalkFailureReport =
    "   FAIL  [wlk] walk to a missing name\n"
    "\n"
    "   What this test checks:\n"
    "     Walks to a name\n"
    "     that is not there.\n"
    "\n"
    "   What the test did:\n"
    "     Step 1:  tattach(uname=glenda)\n"
    "              \u2192 ok, {fid=1, qid=map[path:1 type:128 version:0]}\n"
    "     Step 2:  twalk(from=1, names=[\"missing\"])\n"
    "              \u2192 err=file does not exist\n"
    "\n"
    "   Reason:  unexpected errno file does not exist\n"
    "   Expect:  {\"type_name\":\"Rwalk\"}\n"
    "\n"
    "   Hint:\n"
    "     Answer Twalk.\n"
    "\n";

// Covers the default, non-verbose run: frames are held back and printed only for the test that
// fails. The progress line counts against all six loaded tests, and a level whose remaining tests
// were skipped still counts as completed.
TEST(RunStyx, StopsAtTheFirstFailureWithCapturedFramesAndReport) {
  treeServer server;
  RunResult r = run(suiteLevels(), baseFlags(), server.dialer());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, kSuiteHeaderAndPasses +
                       // The failing test's frames, its cleanup's included, and
                       // none of the passing tests' frames.
                       "  \u2192 Send: Tattach (tag=1)\n"
                       "  \u2190 recv: Rattach (tag=1)\n"
                       "  \u2192 Send: Twalk (tag=2)\n"
                       "  \u2190 recv: Rerror (tag=2)\n"
                       "  \u2192 Send: Tclunk (tag=3)\n"
                       "  \u2190 recv: Rclunk (tag=3)\n" +
                       kWalkFailureReport +
                       " Stopped at Level 2, test 2/3. Fix the above and run corvin again.\n"
                       " Progress: 2/6 tests passed, 1/2 levels completed, 2 skipped\n");
  // One connection per test that ran; each cleanup ran once.
  EXPECT_EQ(server.Connections(), 3u);
  // The first request belongs to [wad], the next two to [att] and the last three to [wlk]. Fid 0
  // comes back in the second attach because that test has a new connection. Nothing from [aft]
  // appears, since the run stops before it.
  EXPECT_EQ(server.Requests(),
            (std::vector<std::string>{"Tversion", "Tattach fid=0", "Tclunk fid=0", "Tattach fid=0",
                                      "Twalk fid=0 newfid=1 names=missing", "Tclunk fid=0"}));
}

// With the codename filter only [wlk] runs, yet its position stays 2/3, its place in the level and
// not among the selected tests. Filtered tests are not skips: [tgd] and [lck] print no line, the
// progress line has no skipped part, and level 1 still counts as completed.
TEST(RunStyx, NoCleanupSendsNoCleanupStepsAndPositionCountsFilteredTests) {
  treeServer server;
  cliFlags f = baseFlags();
  f.noCleanup = true;
  f.codename = "wlk";
  RunResult r = run(suiteLevels(), f, server.dialer());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "\n"
            " Level 1: Handshake\n"
            "\n"
            " Level 2: Walk\n"
            "  \u2192 Send: Tattach (tag=1)\n"
            "  \u2190 recv: Rattach (tag=1)\n"
            "  \u2192 Send: Twalk (tag=2)\n"
            "  \u2190 recv: Rerror (tag=2)\n" +
                kWalkFailureReport +
                " Stopped at Level 2, test 2/3. Fix the above and run corvin again.\n"
                " Progress: 0/6 tests passed, 1/2 levels completed\n");
  // The Tclunk of the cleanup is missing here, and its two frames are missing from the output
  // above.
  EXPECT_EQ(server.Requests(),
            (std::vector<std::string>{"Tattach fid=0", "Twalk fid=0 newfid=1 names=missing"}));
}

// The summary counts passes and skips apart: five tests are selected, three pass and two are
// skipped, so it says 3 and not 5.
TEST(RunStyx, SummaryWithSkipsWhenEverySelectedTestPasses) {
  treeServer server;
  cliFlags f = baseFlags();
  f.test = "works";
  RunResult r = run(suiteLevels(), f, server.dialer());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kSuiteHeaderAndPasses +
                       "   ok  [aft] after the failure works\n"
                       "\n"
                       " All 3 tests passed across 2 levels, 2 skipped.\n");
}

// The driver itself treats an empty selection as success with zero tests. Turning it into an error
// is left to runAll, which the last test in this file covers.
TEST(RunStyx, FilterMatchingNothingStillWritesEveryHeader) {
  treeServer server;
  cliFlags f = baseFlags();
  f.test = "no such test";
  RunResult r = run(suiteLevels(), f, server.dialer());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "\n Level 1: Handshake\n"
            "\n Level 2: Walk\n"
            "\n All 0 tests passed across 2 levels.\n");
  EXPECT_EQ(server.Connections(), 0u);
}

// Unlike the default run, a passing test shows its frames here, each with a hex dump, and they
// come before its "ok" line.
TEST(RunStyx, VerbosePrintsFramesLiveAndTimesPasses) {
  treeServer server;
  cliFlags f = baseFlags();
  f.verbose = true;
  f.codename = "att";
  RunResult r = run(suiteLevels(), f, server.dialer());
  EXPECT_EQ(r.code, 0);
  // A pattern instead of plain text because the elapsed milliseconds differ from run to run. The
  // rest is literal, so brackets and parentheses have to be escaped.
  std::regex want(
      "\n Level 1: Handshake\n"
      "\n Level 2: Walk\n"
      "  \u2192 Send: Tattach \\(tag=1\\)\n"
      "    Hex: 19 00 00 00 68 01 00 00 00 00 00 ff ff ff ff 06 00 67 6c 65 6e 64 61 00 00\n"
      "  \u2190 recv: Rattach \\(tag=1\\)\n"
      "    Hex: 14 00 00 00 69 01 00 80 00 00 00 00 01 00 00 00 00 00 00 00\n"
      "  \u2192 Send: Tclunk \\(tag=2\\)\n"
      "    Hex: 0b 00 00 00 78 02 00 00 00 00 00\n"
      "  \u2190 recv: Rclunk \\(tag=2\\)\n"
      "    Hex: 07 00 00 00 79 02 00\n"
      "   ok  \\[att\\] attach works  \\([0-9]+ms\\)\n"
      "\n All 1 tests passed across 2 levels.\n");
  // regex_match must cover the entire output, so an extra line before or after the expected text
  // fails the test too.
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
}

// A refused dial gives code 2, not 1, and ends the output with the "connect:" line: there is no
// failure report, no "Stopped at" and no progress line.
TEST(RunStyx, DialErrorsEndTheRunWithCodeTwo) {
  // Refused from the start.
  treeServer server;
  // The level header is written before the first dial, so it appears even though no connection was
  // ever made.
  RunResult refused = run(suiteLevels(), baseFlags(), refusingAfter(&server, 0));
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "\n Level 1: Handshake\nconnect: " + kRefused + "\n");

  // Refused in the middle: the passes so far stand, no summary follows.
  cliFlags f = baseFlags();
  f.test = "works";
  // The single good dial goes to [wad]. The two skipped tests use up no connection, so the refusal
  // falls on [att], after the header of level 2.
  RunResult mid = run(suiteLevels(), f, refusingAfter(&server, 1));
  EXPECT_EQ(mid.code, 2);
  EXPECT_EQ(mid.out,
            "\n"
            " Level 1: Handshake\n"
            "   ok  [wad] version works\n"
            "  skip  [tgd] tagged test works (tag: diod)\n"
            "  skip  [lck] needs locks works (requires: permissions, lock)\n"
            "\n"
            " Level 2: Walk\n"
            "connect: " +
                kRefused + "\n");
}

// With a budget of zero the deadline has passed before the first test. The driver checks it ahead
// of dialling, so the server sees no connection, and the message names the test that would have
// come next. The exit code is 1, as for a failing test.
TEST(RunStyx, RunDeadlineStopsBeforeTheNextTest) {
  treeServer server;
  RunResult r = run(suiteLevels(), baseFlags(), server.dialer(), nullptr, Clock::duration(0));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "\n"
            " Level 1: Handshake\n"
            "\n"
            " Run time limit reached before [wad] version works.\n"
            " Stopped at Level 1, test 1/3. Fix the above and run corvin again.\n"
            " Progress: 0/6 tests passed, 0/2 levels completed\n");
  EXPECT_EQ(server.Connections(), 0u);
}

// The attach comes first so that the cleanup has a saved fid to clunk. The second step then
// reaches the throwing "tflush" of testOps().
std::vector<Level> abandonedLevels() {
  return loadTree({
      {"01_x/level.json", R"({"name": "X", "summary": "s"})"},
      {"01_x/01_abandoned.json",
       Fixture("abandoned test", "abn",
               R"("steps": [{"op": "tattach", "args": {"uname": "{{/uname}}"}, "save": "root"},
                            {"op": "tflush", "args": {"oldtag": 1}}],
                  "cleanup": [{"op": "tclunk", "args": {"fid": "{{/root/fid}}"}}])")},
  });
}

// The exception must come out of the driver, and the cleanup has to run on its way out. A single
// Tclunk in the log shows that it ran, and ran once. No Tflush is logged in either case, because
// the replaced operation throws without sending.
TEST(RunStyx, AbandonedTestStillCleansUpExactlyOnceUnlessNoCleanup) {
  struct Case {
    bool noCleanup;
    std::vector<std::string> wantRequests;
  };
  const std::vector<Case> cases = {
      {false, {"Tattach fid=0", "Tclunk fid=0"}},
      {true, {"Tattach fid=0"}},
  };
  for (const Case& c : cases) {
    // A new server for each case, so the request log starts empty.
    treeServer server;
    cliFlags f = baseFlags();
    f.noCleanup = c.noCleanup;
    EXPECT_THROW(run(abandonedLevels(), f, server.dialer()), std::runtime_error);
    EXPECT_EQ(server.Requests(), c.wantRequests) << "noCleanup=" << c.noCleanup;
  }
}

// Records the hook calls and answers as told.
class fakeObserver : public runObserver {
 public:
  // One entry per hook call, in call order, so a test can compare the whole sequence.
  std::vector<std::string> calls;
  std::string failAfter;  // codename whose pass reports failures
  bool failAtEnd = false;

  // Null means there is no collector to attach. The call is still recorded, which shows where in
  // the sequence the driver asks for one.
  StderrCollector* stderrSink() override {
    calls.push_back("sink");
    return nullptr;
  }
  void testStarting() override { calls.push_back("starting"); }
  // An empty list accepts the pass. The two strings of a returned failure are printed as "[first]
  // second" in the driver's report.
  std::vector<Failure> testPassed(std::ostream& /*out*/, const Level& /*level*/,
                                  const corvin::Test& test) override {
    calls.push_back("passed " + test.Codename);
    if (test.Codename != failAfter) return {};
    return {{"looser-than-reference", "declared legal CLEAN --read--> but not allowed"}};
  }
  // True reports a failure and turns an otherwise passing run into exit code 1. The observer
  // prints its own explanation to `out`.
  bool runFinished(std::ostream& out) override {
    calls.push_back("finished");
    if (failAtEnd) out << "  introspect: code \u2014 detail\n";
    return failAtEnd;
  }
};

TEST(RunStyx, ObserverHooks) {
  treeServer server;
  cliFlags f = baseFlags();
  f.test = "works";
  std::vector<Level> levels = suiteLevels();
  // The path is printed in the hint of the introspection report, so [att] gets a fixed one to
  // compare with.
  levels[1].Tests[0].Path = "levels/styx/02_walk/01_attach.json";

  fakeObserver stopAtAttach;
  stopAtAttach.failAfter = "att";
  // The steps of [att] pass, so its "ok" line is printed and it counts in "2/6"; the observer's
  // failure then stops the run at that test.
  RunResult r = run(levels, f, server.dialer(), &stopAtAttach);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, kSuiteHeaderAndPasses +
                       "\n"
                       "FAIL  attach works  (introspection)\n"
                       "  level: Walk\n"
                       "  [looser-than-reference] declared legal CLEAN --read--> but not allowed\n"
                       "  hint: the server's stderr self-declaration does not match its behavior "
                       "or the reference. See levels/styx/02_walk/01_attach.json.\n"
                       " Stopped at Level 2, test 1/3. Fix the above and run corvin again.\n"
                       " Progress: 2/6 tests passed, 1/2 levels completed, 2 skipped\n");
  // Three calls for each test that ran and none for the two skipped ones. "finished" is absent
  // because the run stopped early.
  EXPECT_EQ(stopAtAttach.calls, (std::vector<std::string>{"sink", "starting", "passed wad", "sink",
                                                          "starting", "passed att"}));

  // Here the tests pass and only the closing hook fails. Its line takes the place of the "All 3
  // tests passed" summary.
  fakeObserver failAtEnd;
  failAtEnd.failAtEnd = true;
  r = run(levels, f, server.dialer(), &failAtEnd);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, kSuiteHeaderAndPasses +
                       "   ok  [aft] after the failure works\n"
                       "  introspect: code \u2014 detail\n");
  EXPECT_EQ(failAtEnd.calls.back(), "finished");
}

// A loader's error ends the run with code 2 and a "startup: " prefix, whichever track was asked
// for.
TEST(RunAll, LoadErrorsAndTracks) {
  treeServer server;
  struct Case {
    std::string track;
    runLevelSource load;
    int wantCode;
    std::string wantOut;
  };
  auto broken = [](std::string_view, bool) -> Result<std::vector<Level>> {
    return Fail("levels/styx/01_x/01_y.json: name: missing");
  };
  // Also checks that the track from the flags reaches the loader.
  auto suite = [](std::string_view track, bool) -> Result<std::vector<Level>> {
    EXPECT_EQ(track, "styx");
    return suiteLevels();
  };
  const std::vector<Case> cases = {
      {"styx", broken, 2, "startup: levels/styx/01_x/01_y.json: name: missing\n"},
      {"dotl", broken, 2, "startup: levels/styx/01_x/01_y.json: name: missing\n"},
      {"styx", suite, 0,
       kSuiteHeaderAndPasses + "   ok  [aft] after the failure works\n"
                               "\n All 3 tests passed across 2 levels, 2 skipped.\n"},
  };
  for (const Case& c : cases) {
    cliFlags f = baseFlags();
    f.track = c.track;
    f.test = "works";
    Context ctx = Context::WithTimeout(std::chrono::seconds(300));
    std::ostringstream out;
    // No error stream is set on this env, and the startup message is expected in `out`.
    runEnv env{c.load, &testOps(), server.dialer()};
    EXPECT_EQ(runAll(ctx, out, f, tcpTarget(), env), c.wantCode) << c.track;
    EXPECT_EQ(out.str(), c.wantOut) << c.track;
  }
}

// A selection that matches nothing ends the run as an input error, on
// either track and before anything is dialled; one that matches runs.
TEST(RunAll, SelectionMatchingNothingIsAnInputError) {
  struct Case {
    std::string track, test, codename;
    int wantCode;
    std::string wantErr;
  };
  // The message names only the filters that were given. In the last case "works" matches five
  // tests and "wlk" one, but that one is called "walk to a missing name", so both filters together
  // match nothing.
  const std::vector<Case> cases = {
      {"styx", "", "typo", 2, "startup: no test of the styx track matches --codename \"typo\"\n"},
      {"dotl", "", "typo", 2, "startup: no test of the dotl track matches --codename \"typo\"\n"},
      {"styx", "nothing like it", "", 2,
       "startup: no test of the styx track matches --test \"nothing like it\"\n"},
      // Each matches a test, but never the same one.
      {"styx", "works", "wlk", 2,
       "startup: no test of the styx track matches --test \"works\" and --codename \"wlk\"\n"},
  };
  for (const Case& c : cases) {
    cliFlags f = baseFlags();
    f.track = c.track;
    f.test = c.test;
    f.codename = c.codename;
    Context ctx = Context::WithTimeout(std::chrono::seconds(300));
    std::ostringstream out, err;
    bool dialled = false;
    // This loader succeeds for both tracks, so an error can only come from the selection.
    runEnv env{[](std::string_view, bool) -> Result<std::vector<Level>> { return suiteLevels(); },
               &testOps(),
               [&dialled](Duration, StderrCollector*, const Target&) -> Result<DialResult> {
                 // Records the call before failing, so the check below can tell that no dial was
                 // even tried.
                 dialled = true;
                 return Fail("no dialling here");
               }};
    // With an error stream set, the startup message goes there and `out` must stay empty.
    env.err = &err;
    EXPECT_EQ(runAll(ctx, out, f, tcpTarget(), env), c.wantCode) << c.codename << c.test;
    EXPECT_EQ(err.str(), c.wantErr);
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(dialled);
  }
}

}  // namespace
}  // namespace corvin
