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
#include "cli/flags.h"
#include "fixtures/fixture.h"
#include "transport/target.h"

namespace corvin {

// Where a run's levels come from: the compiled-in tree, or a small tree of a
// test's own.
using runLevelSource =
    std::function<Result<std::vector<Level>>(std::string_view track, bool extended)>;

// Runs `flags.track` from the built-in fixtures. Returns the exit code;
// "startup: <error>" and 2 when the fixtures do not load.
int runAll(Context& ctx, std::ostream& out, const cliFlags& flags, const Target& target);
int runAll(Context& ctx, std::ostream& out, const cliFlags& flags, const Target& target,
           const runLevelSource& load);

}  // namespace corvin

#endif  // CORVIN_RUN_RUN_ALL_H_
