#include "run/styx_driver.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "interp/styx_ops.h"
#include "interp/styx_session.h"
#include "run/report.h"
#include "run/selection.h"
#include "run/test_steps.h"
#include "transport/connection_wrapper.h"
#include "transport/protocol_logger.h"
#include "wire/msg_type.h"

namespace corvin {

void ensureStyxOperations() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterStyxOperations(); });
}

int runStyx(Context& ctx, std::ostream& out, const std::vector<Level>& levels,
            const cliFlags& flags, const Target& target, runObserver* observer) {
  ensureStyxOperations();

  ProtocolLogger logger(out, flags.verbose, styxMsgTypeName);
  const std::set<std::string> skip = flags.skipSet();
  const std::set<std::string> caps = capSetWithIntrospect(flags);
  runCounters c;
  c.totalTests = suiteTotals(levels);
  const int64_t levelCount = static_cast<int64_t>(levels.size());
  const Duration timeout = flags.timeout;

  for (const Level& level : levels) {
    printLevelHeader(out, level);
    const int64_t levelTestCount = static_cast<int64_t>(level.Tests.size());
    int64_t position = 0;
    for (const Test& test : level.Tests) {
      ++position;
      Selection sel = selectTest(test, flags, skip, caps);
      switch (sel.kind) {
        case Selection::Kind::kPassOver:
          continue;
        case Selection::Kind::kSkipTag:
          printTestSkipTag(out, test, sel.tag);
          ++c.skipped;
          continue;
        case Selection::Kind::kSkipRequires:
          printTestSkip(out, test, test.Requires);
          ++c.skipped;
          continue;
        case Selection::Kind::kRun:
          break;
      }

      const Clock::time_point start = Clock::now();
      StderrCollector* sink = observer ? observer->stderrSink() : nullptr;
      Result<DialResult> dialed = dialTarget(timeout, sink, target);
      if (!dialed) {
        out << fmt::format("connect: {}\n", dialed.error().message());
        return 2;
      }
      auto conn = std::make_unique<ConnectionWrapper>(std::move(dialed->conn), &logger);
      // Close the connection, then release what its dial started (a child
      // process): explicitly below, or while an exception abandons the test.
      cleanupOnce release(true, [c = conn.get(), cleanup = std::move(dialed->cleanup)] {
        (void)c->Close();
        if (cleanup) (void)cleanup();
      });
      logger.BeginCapture();
      if (observer) observer->testStarting();

      StyxSession session = NewStyxSession(&ctx, conn.get());
      session.Saved = Object{{"aname", Value(flags.aname)}, {"uname", Value(flags.uname)}};
      session.ScratchDir = flags.scratchDir;
      // The redialled connection is the caller's, with the release its dial
      // came with, and is not logged.
      session.Dialer = [timeout, sink, &target]() { return dialTarget(timeout, sink, target); };

      cleanupOnce cleanup(!flags.noCleanup, [&session, &test] { runCleanupSteps(session, test); });
      TestOutcome outcome = session.RunTest(
          NewRunnable(test.Name, test.Description, test.Hint, toRunnableSteps(test.Steps)));
      cleanup.Run();
      release.Run();
      const Duration elapsed = Clock::now() - start;

      if (!outcome.Passed) {
        logger.FlushCapture();
        printTestFail(out, level, test, outcome);
        printStoppedAt(out, level, position, levelTestCount, c.passed, c.skipped, c.levelIndex,
                       c.totalTests, levelCount);
        return 1;
      }
      logger.DiscardCapture();
      printTestPass(out, test, elapsed, flags.verbose);
      ++c.passed;
      if (observer) {
        std::vector<Failure> failures = observer->testPassed(out, level, test);
        if (!failures.empty()) {
          printIntrospectFailure(out, level, test, failures);
          printStoppedAt(out, level, position, levelTestCount, c.passed, c.skipped, c.levelIndex,
                         c.totalTests, levelCount);
          return 1;
        }
      }
    }
    ++c.levelIndex;
  }

  if (observer && observer->runFinished(out)) return 1;
  printSummary(out, c.passed, levelCount, c.skipped);
  return 0;
}

}  // namespace corvin
