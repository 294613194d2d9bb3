// The styx run driver: every selected test on a connection and a session of
// its own, level by level, stopping at the first failure with a report of
// what the test did and how to fix it.
#ifndef CORVIN_RUN_STYX_DRIVER_H_
#define CORVIN_RUN_STYX_DRIVER_H_

#include <ostream>
#include <vector>

#include "base/context.h"
#include "run/options.h"
#include "fixtures/fixture.h"
#include "interp/styx/styx_session.h"
#include "run/observer.h"
#include "transport/target.h"

namespace corvin {

// Runs `levels` against `target` and returns the exit code: 0 when every
// selected test passed, 1 on the first failing test (or an observer's
// failure), 2 when a test's connection cannot be dialled ("connect: ...").
// Each test's connection comes from `dial`; its steps run through `ops`.
// `observer` may be null.
int runStyx(Context& ctx, std::ostream& out, const std::vector<Level>& levels,
            const cliFlags& flags, const Target& target, const StyxOpTable& ops,
            const TargetDialer& dial, runObserver* observer = nullptr);

}  // namespace corvin

#endif  // CORVIN_RUN_STYX_DRIVER_H_
