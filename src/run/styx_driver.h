// The styx run driver: every selected test on a connection and a session of
// its own, level by level, stopping at the first failure with a report of
// what the test did and how to fix it.
#ifndef CORVIN_RUN_STYX_DRIVER_H_
#define CORVIN_RUN_STYX_DRIVER_H_

#include <ostream>
#include <vector>

#include "base/context.h"
#include "cli/flags.h"
#include "fixtures/fixture.h"
#include "run/observer.h"
#include "transport/target.h"

namespace corvin {

// Fills the styx operation table the first time it is called; every later
// call does nothing. runStyx calls it before its first test.
void ensureStyxOperations();

// Runs `levels` against `target` and returns the exit code: 0 when every
// selected test passed, 1 on the first failing test (or an observer's
// failure), 2 when a test's connection cannot be dialled ("connect: ...").
// `observer` may be null.
int runStyx(Context& ctx, std::ostream& out, const std::vector<Level>& levels,
            const cliFlags& flags, const Target& target, runObserver* observer = nullptr);

}  // namespace corvin

#endif  // CORVIN_RUN_STYX_DRIVER_H_
