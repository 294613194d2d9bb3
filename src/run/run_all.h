// The run entry: loads the chosen track's levels and hands the run to that
// track's driver.
#ifndef CORVIN_RUN_RUN_ALL_H_
#define CORVIN_RUN_RUN_ALL_H_

#include <functional>
#include <ostream>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "run/options.h"
#include "fixtures/fixture.h"
#include "interp/dotl/dotl_session.h"
#include "interp/styx/styx_session.h"
#include "run/observer.h"
#include "transport/target.h"

namespace corvin {

// Where a run's levels come from: the compiled-in tree, or a small tree of a
// test's own.
using runLevelSource =
    std::function<Result<std::vector<Level>>(std::string_view track, bool extended)>;

// What a run is given besides its options and target: built once by the
// program at start-up (or by a test), read-only during the run.
struct runEnv {
  runLevelSource load;             // the levels of a track
  const StyxOpTable* styxOps;      // the styx operations
  TargetDialer dial;               // how connections are opened
  runObserver* observer = nullptr;  // may be null
  const dotl::DotlOpTable* dotlOps = nullptr;  // the dotl operations
  std::ostream* err = nullptr;  // option-level complaints; standard error when null
};

// The program's own: the built-in fixture tree, the built-in operation
// tables (built on the first call, never changed) and dialTarget.
runEnv builtinRunEnv();

// Runs `flags.track`. Returns the exit code; "startup: <error>" and 2 when
// the fixtures do not load. A --test/--codename selection that matches no
// test of the track is reported on env.err ("startup: no test of the styx
// track matches --codename \"typo\"") with 2, before anything is dialled.
int runAll(Context& ctx, std::ostream& out, const cliFlags& flags, const Target& target,
           const runEnv& env);

}  // namespace corvin

#endif  // CORVIN_RUN_RUN_ALL_H_
