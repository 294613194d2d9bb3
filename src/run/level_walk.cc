/*
 * Runs the selected tests level by level, in order, and turns the first failure into an early
 * return with an exit code. A test goes through selection, the time limit check, the track's
 * runner and then its result lines, while one set of counters feeds both the stop notice and the
 * summary. The summary is printed only when no test failed and the observer, if there is one,
 * accepts the whole run.
 */
#include "run/level_walk.h"

#include <fmt/format.h>

#include "run/exit_code.h"
#include "run/report.h"
#include "run/selection.h"

namespace corvin {

int walkLevels(const Context& ctx, std::ostream& out, const std::vector<Level>& levels,
               const cliFlags& flags, ProtocolLogger& logger, runObserver* observer,
               const testRunner& runTest) {
  const std::set<std::string> skip = flags.skipSet();
  const std::set<std::string> caps = capSetWithIntrospect(flags);
  runCounters c;
  c.totalTests = suiteTotals(levels);
  const int64_t levelCount = static_cast<int64_t>(levels.size());

  for (const Level& level : levels) {
    printLevelHeader(out, level);
    out.flush();
    const int64_t levelTestCount = static_cast<int64_t>(level.Tests.size());
    int64_t position = 0;
    // Captures by reference, so each call prints the position and counters as they stand at that
    // moment.
    auto stopNotice = [&] {
      printStoppedAt(out, level, position, levelTestCount, c.passed, c.skipped, c.levelIndex,
                     c.totalTests, levelCount);
      out.flush();
    };
    for (const Test& test : level.Tests) {
      ++position;
      Selection sel = selectTest(test, flags, skip, caps);
      switch (sel.kind) {
        case Selection::Kind::kPassOver:
          continue;
        case Selection::Kind::kSkipTag:
          printTestSkipTag(out, test, sel.tag);
          out.flush();
          ++c.skipped;
          continue;
        case Selection::Kind::kSkipRequires:
          printTestSkip(out, test, test.Requires);
          out.flush();
          ++c.skipped;
          continue;
        case Selection::Kind::kRun:
          break;
      }

      // Checked after selection, so a test that is skipped or passed over does not end the run at
      // the limit.
      if (ctx.Done()) {
        out << fmt::format("\n Run time limit reached before {}{}.\n", codenameTag(test), test.Name);
        stopNotice();
        return kExitTestFailed;
      }

      // Started before the runner, so the time shown includes whatever the runner does before it
      // calls begin.
      const Clock::time_point start = Clock::now();
      testResult result = runTest(level, test, [&] {
        logger.BeginCapture();
        if (observer) observer->testStarting();
      });
      const Duration elapsed = Clock::now() - start;
      // There is no outcome to report here, so the runner's code is returned unchanged, without a
      // failure report or stop notice.
      if (const runStop* stop = std::get_if<runStop>(&result)) {
        out.flush();
        return stop->code;
      }
      const TestOutcome& outcome = std::get<TestOutcome>(result);

      if (!outcome.Passed) {
        logger.FlushCapture();
        printTestFail(out, level, test, outcome);
        stopNotice();
        return kExitTestFailed;
      }
      logger.DiscardCapture();
      printTestPass(out, test, elapsed, flags.verbose);
      out.flush();
      // Counted before the observer is asked, so a stop notice after an introspection failure
      // still includes this test as passed.
      ++c.passed;
      if (observer) {
        std::vector<Failure> failures = observer->testPassed(out, level, test);
        if (!failures.empty()) {
          printIntrospectFailure(out, level, test, failures);
          stopNotice();
          return kExitTestFailed;
        }
      }
    }
    // Reached only when nothing in the level stopped the run, so a level whose tests were all
    // skipped counts as completed too.
    ++c.levelIndex;
  }

  if (observer && observer->runFinished(out)) {
    out.flush();
    return kExitTestFailed;
  }
  printSummary(out, c.passed, levelCount, c.skipped);
  out.flush();
  return kExitOK;
}

}  // namespace corvin
