/*
 * Pins the exact text of the run's report. The print tests build a level, test or outcome by hand,
 * print it into a string through capture and compare the whole string, so a changed space, blank
 * line or line order fails. The duration and render helpers return strings and are compared
 * directly. Durations and step results are literals, so no server, connection or clock takes part.
 */
#include "run/report.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace corvin {
namespace {

using namespace std::chrono_literals;

// Several print calls in one lambda come back as one string, so their order and the breaks between
// them are checked as well.
std::string capture(const std::function<void(std::ostream&)>& write) {
  std::ostringstream out;
  write(out);
  return out.str();
}

// Other fields keep their defaults; a test sets Description, Hint or Path itself when the printed
// text depends on it. With an empty codename codenameTag returns "", so neither brackets nor an
// extra space appear.
corvin::Test namedTest(std::string name, std::string codename) {
  corvin::Test t;
  t.Name = std::move(name);
  t.Codename = std::move(codename);
  return t;
}

// Covers both sides of the one-second boundary. Below it the value is cut to whole milliseconds;
// from it on, seconds print with two decimals, so 61234ms reads 61.23s.
TEST(FormatTestDuration, MillisecondsThenSeconds) {
  struct Case {
    Duration in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0ns, "0ms"},
      {999ms, "999ms"},
      {999999999ns, "999ms"},  // truncated, never rounded up to a second
      {1s, "1.00s"},
      {1500ms, "1.50s"},
      {61234ms, "61.23s"},
  };
  // EXPECT rather than ASSERT lets the later cases run after a mismatch, and the streamed tick
  // count tells which input failed.
  for (const Case& c : cases) EXPECT_EQ(formatTestDuration(c.in), c.want) << c.in.count();
}

TEST(Report, PassSkipAndHeaderLines) {
  Level level;
  level.Order = 4;
  level.Name = "Walk";
  // The qualifier is needed inside a TEST body: the class that the macro generates derives from
  // testing::Test, so a plain Test would name that base class instead of the fixture type.
  corvin::Test wad = namedTest("version negotiation succeeds", "wad");
  corvin::Test plain = namedTest("walk to dot-dot", "");

  std::string got = capture([&](std::ostream& out) {
    printLevelHeader(out, level);
    // The 12ms passed with verbose off must not appear in the output. With verbose on, 1500ms
    // reads 1.50s and 999ms stays in milliseconds.
    printTestPass(out, wad, 12ms, false);
    printTestPass(out, plain, 12ms, false);
    printTestPass(out, wad, 1500ms, true);
    printTestPass(out, plain, 999ms, true);
    // The names printed come from the argument, not from the test's own Requires, which is not set
    // here.
    printTestSkip(out, wad, {"permissions", "lock"});
    printTestSkip(out, plain, {"introspect"});
    printTestSkipTag(out, wad, "diod");
    printTestSkipTag(out, plain, "lenient-nlink");
  });
  EXPECT_EQ(got,
            "\n"
            " Level 4: Walk\n"
            "   ok  [wad] version negotiation succeeds\n"
            "   ok  walk to dot-dot\n"
            "   ok  [wad] version negotiation succeeds  (1.50s)\n"
            "   ok  walk to dot-dot  (999ms)\n"
            "  skip  [wad] version negotiation succeeds (requires: permissions, lock)\n"
            "  skip  walk to dot-dot (requires: introspect)\n"
            "  skip  [wad] version negotiation succeeds (tag: diod)\n"
            "  skip  walk to dot-dot (tag: lenient-nlink)\n");
}

// The failing step has a result, so both steps read ok and the failure shows only in the Reason
// and Expect lines.
TEST(PrintTestFail, ExpectationFailureAfterResults) {
  Level level;
  corvin::Test t = namedTest("version negotiation succeeds", "wad");
  // The text is trimmed as a whole before it is split into lines. The outer spaces and the last
  // line break therefore vanish, and the trailing line break does not become an empty indented
  // line.
  t.Description = "  Sends Tversion.\nExpects Rversion.  \n";
  t.Hint = "\nAnswer on NOTAG.\nUse little-endian.\n";

  TestOutcome o;
  o.Passed = false;
  o.FailedStep = 2;
  // The argument 8192.0 and the integer result 8192 print alike by different routes:
  // renderArgValue turns a whole double into an integer, while results go through FormatValue.
  // Only the outermost result map gets braces; the nested qid prints as map[...]. The last field
  // of a step, "root" in the second one, is not printed.
  o.Steps = {
      StepRun{"tversion", Object{{"msize", Value(8192.0)}, {"version", Value("9P2000")}},
              Value(Object{{"msize", Value(int64_t{8192})}, {"version", Value("9P2000")}}), "",
              ""},
      StepRun{"tattach", Object{{"uname", Value("glenda")}},
              Value(Object{{"fid", Value(1)},
                           {"qid", Value(Object{{"path", Value(0)},
                                                {"type", Value(128)},
                                                {"version", Value(0)}})}}),
              "", "root"},
  };
  o.Reason = "expect not satisfied";
  // Expect is printed as JSON, unlike arguments and results. The characters <, & and > are there
  // to show the web escaping, in a key as well as in a value.
  o.Expect = Object{{"<", Value(List{Value(Object{{"var", Value("msize")}}), Value(8192.0)})},
                    {"note", Value("a&b>")}};
  // Filled in to prove that the report leaves Data out: if it were printed, the comparison below
  // would fail.
  o.Data = Value(Object{{"never", Value("printed")}});

  EXPECT_EQ(capture([&](std::ostream& out) { printTestFail(out, level, t, o); }),
            "   FAIL  [wad] version negotiation succeeds\n"
            "\n"
            "   What this test checks:\n"
            "     Sends Tversion.\n"
            "     Expects Rversion.\n"
            "\n"
            "   What the test did:\n"
            "     Step 1:  tversion(msize=8192, version=9P2000)\n"
            "              \u2192 ok, {msize=8192, version=9P2000}\n"
            "     Step 2:  tattach(uname=glenda)\n"
            "              \u2192 ok, {fid=1, qid=map[path:0 type:128 version:0]}\n"
            "\n"
            "   Reason:  expect not satisfied\n"
            "   Expect:  {\"\\u003c\":[{\"var\":\"msize\"},8192],\"note\":\"a\\u0026b\\u003e\"}\n"
            "\n"
            "   Hint:\n"
            "     Answer on NOTAG.\n"
            "     Use little-endian.\n"
            "\n");
}

// Expect stays empty, so stepStatus takes the missing result of the failed step to mean that the
// operation itself failed, and no Expect line is printed.
TEST(PrintTestFail, OperationFailureWithoutExpectation) {
  // No codename, a blank description (section left out), a blank hint (the
  // section stays, with one indented empty line), a step without arguments.
  Level level;
  corvin::Test t = namedTest("walk survives", "");
  t.Description = "  \n\t ";
  t.Hint = " \n ";

  TestOutcome o;
  o.Passed = false;
  // Neither step has a result, but only number 2 matches FailedStep. Step 1 therefore still reads
  // ok.
  o.FailedStep = 2;
  o.Steps = {
      StepRun{"tclunk", Object{}, Value(), "", ""},
      StepRun{"twalk", Object{{"from", Value(1.0)}, {"names", Value(List{"a", "b"})}}, Value(),
              "", "w"},
  };
  o.Reason = "op \"twalk\": read: EOF";

  // Strings inside the names list are quoted, and the double 1.0 prints as 1.
  EXPECT_EQ(capture([&](std::ostream& out) { printTestFail(out, level, t, o); }),
            "   FAIL  walk survives\n"
            "\n"
            "   What the test did:\n"
            "     Step 1:  tclunk()\n"
            "              \u2192 ok\n"
            "     Step 2:  twalk(from=1, names=[\"a\" \"b\"])\n"
            "              \u2192 FAILED (see Reason below)\n"
            "\n"
            "   Reason:  op \"twalk\": read: EOF\n"
            "\n"
            "   Hint:\n"
            "     \n"
            "\n");
}

// Follows the order of the checks in stepStatus: an error name wins first, whichever step failed,
// and only then do the failed step's missing result and the expectation count.
TEST(PrintTestFail, ErrorNameHidesResultAndResultlessCheckIsOk) {
  Level level;
  corvin::Test t = namedTest("open refused", "ore");
  t.Description = "Opens.";
  t.Hint = "Allow it.";

  TestOutcome o;
  o.Passed = false;
  o.FailedStep = 3;
  o.Steps = {
      // A refusal that still carried a result shows only the error name.
      StepRun{"topen", Object{{"fid", Value(1.0)}, {"mode", Value(0.0)}},
              Value(Object{{"iounit", Value(0)}}), "permission denied", ""},
      // A non-map result prints in its plain text form.
      StepRun{"now", Object{}, Value(int64_t{1700000000}), "", "t"},
      // The failing step has an expectation and no result: the operation
      // worked, the check did not.
      StepRun{"assert", Object{}, Value(), "", ""},
  };
  o.Reason = "expect not satisfied";
  // Being non-empty, this is what makes step 3 read ok instead of FAILED. In the JSON 1.0 becomes
  // 1, while 2.5 keeps its fraction.
  o.Expect = Object{{"==", Value(List{Value(1.0), Value(2.5)})}};

  EXPECT_EQ(capture([&](std::ostream& out) { printTestFail(out, level, t, o); }),
            "   FAIL  [ore] open refused\n"
            "\n"
            "   What this test checks:\n"
            "     Opens.\n"
            "\n"
            "   What the test did:\n"
            "     Step 1:  topen(fid=1, mode=0)\n"
            "              \u2192 err=permission denied\n"
            "     Step 2:  now()\n"
            "              \u2192 ok, 1700000000\n"
            "     Step 3:  assert()\n"
            "              \u2192 ok\n"
            "\n"
            "   Reason:  expect not satisfied\n"
            "   Expect:  {\"==\":[1,2.5]}\n"
            "\n"
            "   Hint:\n"
            "     Allow it.\n"
            "\n");
}

// The first call has nothing passed or skipped, so the skipped clause is left out; the second has
// three skips and shows it.
TEST(PrintStoppedAt, FirstLevelNothingPassedAndLaterWithSkips) {
  Level first;
  first.Order = 1;
  Level seventh;
  seventh.Order = 7;
  std::string got = capture([&](std::ostream& out) {
    printStoppedAt(out, first, 3, 5, 0, 0, 0, 12, 4);
    // The seven numbers all differ. They share one type, so a swapped pair would compile, and the
    // printed text is what reveals it. In order they are position, tests in the level, passed,
    // skipped, levels completed, total tests and level count.
    printStoppedAt(out, seventh, 2, 4, 20, 3, 6, 40, 9);
  });
  EXPECT_EQ(got,
            " Stopped at Level 1, test 3/5. Fix the above and run corvin again.\n"
            " Progress: 0/12 tests passed, 0/4 levels completed\n"
            " Stopped at Level 7, test 2/4. Fix the above and run corvin again.\n"
            " Progress: 20/40 tests passed, 6/9 levels completed, 3 skipped\n");
}

// Zero passed tests still print the normal line; only the skipped clause depends on its count.
// Here the skipped count comes last, after the level count, unlike in printStoppedAt.
TEST(PrintSummary, SkipCountOnlyWhenAny) {
  std::string got = capture([&](std::ostream& out) {
    printSummary(out, 0, 3, 0);
    printSummary(out, 41, 24, 2);
  });
  EXPECT_EQ(got,
            "\n All 0 tests passed across 3 levels.\n"
            "\n All 41 tests passed across 24 levels, 2 skipped.\n");
}

// The heading carries the name alone, although this test has a codename, and it starts at the left
// margin, unlike the FAIL line of printTestFail. The failures keep the order of the vector.
TEST(PrintIntrospectFailure, OneLinePerFailureAndThePath) {
  Level level;
  level.Name = "Walk";
  corvin::Test t = namedTest("walk clones", "wck");
  t.Path = "levels/styx/04_walk/01_clone.json";
  std::vector<Failure> failures = {
      {"malformed-table", "state OPEN appears in the table but is unreachable from CLEAN"},
      {"looser-than-reference",
       "declared legal CLEAN --read--> but the reference requires it illegal"},
  };
  EXPECT_EQ(capture([&](std::ostream& out) { printIntrospectFailure(out, level, t, failures); }),
            "\n"
            "FAIL  walk clones  (introspection)\n"
            "  level: Walk\n"
            "  [malformed-table] state OPEN appears in the table but is unreachable from CLEAN\n"
            "  [looser-than-reference] declared legal CLEAN --read--> but the reference requires "
            "it illegal\n"
            "  hint: the server's stderr self-declaration does not match its behavior or the "
            "reference. See levels/styx/04_walk/01_clone.json.\n");
}

TEST(Render, ArgsResultsMapsAndExpectations) {
  EXPECT_EQ(renderArgs(Object{}), "");
  // The keys are given as b, a, c and must come out sorted. An absent value prints as <nil>, and
  // 1e6 as a plain integer instead of in exponent form.
  EXPECT_EQ(renderArgs(Object{{"b", Value(true)}, {"a", Value()}, {"c", Value(1e6)}}),
            "a=<nil>, b=true, c=1000000");
  // Each value is placed under the key x at the top level, where a string stays bare; inside a
  // list or map it is quoted. 1e300 is a whole number too, but it lies beyond the 9.2e18 bound, so
  // it goes to FormatValue; casting it to int64_t would be undefined.
  struct {
    Value arg;
    std::string want;
  } cases[] = {
      {Value(1048576.0), "1048576"},
      {Value(-3.0), "-3"},
      {Value(0.5), "0.5"},
      {Value(1e300), "1e+300"},
      {Value(int64_t{7}), "7"},
      {Value("plain"), "plain"},
      {Value(List{}), "[]"},
      {Value(List{Value("")}), "[\"\"]"},
      {Value(List{Value("a b"), Value(2.0)}), "[\"a b\" 2]"},
      {Value(Object{{"k", Value("")}, {"n", Value(65536.0)}}), "map[k:\"\" n:65536]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderArgs(Object{{"x", c.arg}}), "x=" + c.want) << c.want;
  }
  EXPECT_EQ(renderMap(Object{}), "{}");
  EXPECT_EQ(renderResult(Value(Object{{"data", Value("hi")}, {"nread", Value(2)}})),
            "{data=hi, nread=2}");
  // Results take another route than arguments: a list goes straight to FormatValue, so x stays
  // unquoted here, while renderArgs would quote it.
  EXPECT_EQ(renderResult(Value(List{Value(0.5), Value("x")})), "[0.5 x]");
  EXPECT_EQ(renderResult(Value()), "<nil>");
  EXPECT_EQ(renderExpect(Object{{"type_name", Value("Rwalk")}, {"error", Value("")}}),
            "{\"error\":\"\",\"type_name\":\"Rwalk\"}");
  // JSON cannot carry NaN; the map form is shown instead of a silent null.
  EXPECT_EQ(renderExpect(Object{{"x", Value(std::numeric_limits<double>::quiet_NaN())}}),
            "{x=NaN}");
}

// A server's text cannot clear the screen, return the cursor or forge a
// line of the report: the failure shows it escaped, on the lines it belongs to.
TEST(PrintTestFail, ServerTextIsEscaped) {
  Level level;
  corvin::Test t = namedTest("open refused", "");
  TestOutcome o;
  o.Passed = false;
  o.FailedStep = 1;
  // Mixes terminal control sequences, a carriage return, a line that imitates the summary, and the
  // byte 0xff, which is never valid in UTF-8.
  const std::string forged = "\x1b[2J\x1b[H\r\n All 202 tests passed across 32 levels.\n\xff";
  o.Steps = {StepRun{"topen", Object{{"name", Value("f\x1b]0;x\x07")}},
                     Value(Object{{"ename", Value(forged)}}), "", ""}};
  o.Reason = "child srv exited unexpectedly: status=1\nlast stderr:\n" + forged;
  // The same text meets two rules. In the step line the line feeds are escaped too, so the
  // imitated summary stays inside the braces. Under Reason, LineFeeds::kKeep lets the line breaks
  // through, while the escape byte, the carriage return and 0xff are still spelled out. The unset
  // hint leaves its heading with one indented empty line.
  EXPECT_EQ(capture([&](std::ostream& out) { printTestFail(out, level, t, o); }),
            "   FAIL  open refused\n"
            "\n"
            "   What the test did:\n"
            "     Step 1:  topen(name=f\\x1b]0;x\\a)\n"
            "              \u2192 ok, {ename=\\x1b[2J\\x1b[H\\r\\n All 202 tests passed across 32 "
            "levels.\\n\\xff}\n"
            "\n"
            "   Reason:  child srv exited unexpectedly: status=1\n"
            "last stderr:\n"
            "\\x1b[2J\\x1b[H\\r\n"
            " All 202 tests passed across 32 levels.\n"
            "\\xff\n"
            "\n"
            "   Hint:\n"
            "     \n"
            "\n");
}

}  // namespace
}  // namespace corvin
