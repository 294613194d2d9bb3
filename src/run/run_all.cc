#include "run/run_all.h"

#include <fmt/format.h>

#include "fixtures/loader.h"
#include "interp/styx/styx_ops.h"
#include "run/exit_code.h"
#include "run/styx_driver.h"

namespace corvin {

runEnv builtinRunEnv() {
  static const StyxOpTable styxOps = StyxOperations();
  return runEnv{
      .load = [](std::string_view track,
                 bool extended) { return loadLevelsForTrack(track, extended); },
      .styxOps = &styxOps,
      .dial = dialTarget,
  };
}

int runAll(Context& ctx, std::ostream& out, const cliFlags& flags, const Target& target,
           const runEnv& env) {
  Result<std::vector<Level>> levels = env.load(flags.track, flags.extended);
  if (!levels) {
    out << fmt::format("startup: {}\n", levels.error().message());
    return kExitStartup;
  }
  if (flags.track == kTrackStyx) {
    return runStyx(ctx, out, *levels, flags, target, *env.styxOps, env.dial, env.observer);
  }
  // The 9P2000.L driver is not part of this build; refuse plainly rather
  // than pretend a suite ran.
  out << "startup: the dotl track is not available in this build\n";
  return kExitStartup;
}

}  // namespace corvin
