/*
 * Turns options and an environment into a finished run: levels are loaded through the environment,
 * a failed load or a selection that matches nothing ends with kExitStartup, and otherwise the
 * track's driver supplies the exit code.
 */
#include "run/run_all.h"

#include <iostream>

#include <fmt/format.h>

#include "fixtures/loader.h"
#include "interp/dotl/dotl_ops.h"
#include "interp/styx/styx_ops.h"
#include "run/dotl_driver.h"
#include "run/exit_code.h"
#include "run/selection.h"
#include "run/styx_driver.h"

namespace corvin {

runEnv builtinRunEnv() {
  // Static because the returned runEnv holds plain pointers to both tables, so they must outlive
  // every copy of it.
  static const StyxOpTable styxOps = StyxOperations();
  static const dotl::DotlOpTable dotlOps = dotl::DotlOperations();
  return runEnv{
      .load = [](std::string_view track,
                 bool extended) { return loadLevelsForTrack(track, extended); },
      .styxOps = &styxOps,
      .dial = dialTarget,
      .dotlOps = &dotlOps,
  };
}

int runAll(Context& ctx, std::ostream& out, const cliFlags& flags, const Target& target,
           const runEnv& env) {
  Result<std::vector<Level>> levels = env.load(flags.track, flags.extended);
  if (!levels) {
    out << fmt::format("startup: {}\n", levels.error().message());
    return kExitStartup;
  }
  if (std::string none = emptySelectionMessage(*levels, flags); !none.empty()) {
    (env.err ? *env.err : std::cerr) << fmt::format("startup: {}\n", none);
    return kExitStartup;
  }
  if (flags.track == kTrackStyx) {
    return runStyx(ctx, out, *levels, flags, target, *env.styxOps, env.dial, env.observer);
  }
  // Every track other than kTrackStyx lands here. A null env.dotlOps becomes a default-constructed
  // table, while a styx run needs env.styxOps set.
  static const dotl::DotlOpTable noDotlOps;
  return runDotl(ctx, out, *levels, flags, target, env.dotlOps ? *env.dotlOps : noDotlOps,
                 env.dial, env.observer);
}

}  // namespace corvin
