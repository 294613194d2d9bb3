// The walk over a suite's levels that both tracks share: level headers,
// selection, counters, capture windows, pass/skip/fail lines, the observer,
// the stop notice and the summary. A track supplies only how one selected
// test is run (a connection per test for styx, an attach per test on the
// one connection for dotl).
//
// Every line goes to `out`, which is flushed after each test's lines so a
// log redirected to a file shows progress even when the run is killed.
// Thread rules: one thread, one test at a time.
#ifndef CORVIN_RUN_LEVEL_WALK_H_
#define CORVIN_RUN_LEVEL_WALK_H_

#include <functional>
#include <ostream>
#include <variant>
#include <vector>

#include "base/context.h"
#include "run/options.h"
#include "fixtures/fixture.h"
#include "interp/step_loop.h"
#include "run/observer.h"
#include "transport/protocol_logger.h"

namespace corvin {

// The run ends inside a test before it produced an outcome (its connection
// or attach failed). The track has written its own lines already.
struct runStop {
  int code;
};

using testResult = std::variant<TestOutcome, runStop>;

// Runs one selected test, cleanup steps included. `begin` opens the test's
// capture window and tells the observer: call it once, just before the
// test's first frame.
using testRunner =
    std::function<testResult(const Level& level, const Test& test, const std::function<void()>& begin)>;

// Walks `levels` and returns the exit code. A test starting after the run's
// context is done is not run: the run stops there with
// " Run time limit reached before [<codename>] <name>.\n", the stop notice
// and code 1.
int walkLevels(const Context& ctx, std::ostream& out, const std::vector<Level>& levels,
               const cliFlags& flags, ProtocolLogger& logger, runObserver* observer,
               const testRunner& runTest);

}  // namespace corvin

#endif  // CORVIN_RUN_LEVEL_WALK_H_
