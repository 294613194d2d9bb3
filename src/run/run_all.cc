#include "run/run_all.h"

#include <fmt/format.h>

#include "fixtures/loader.h"
#include "run/styx_driver.h"

namespace corvin {

int runAll(Context& ctx, std::ostream& out, const cliFlags& flags, const Target& target) {
  return runAll(ctx, out, flags, target, [](std::string_view track, bool extended) {
    return loadLevelsForTrack(track, extended);
  });
}

int runAll(Context& ctx, std::ostream& out, const cliFlags& flags, const Target& target,
           const runLevelSource& load) {
  Result<std::vector<Level>> levels = load(flags.track, flags.extended);
  if (!levels) {
    out << fmt::format("startup: {}\n", levels.error().message());
    return 2;
  }
  if (flags.track == kTrackStyx) return runStyx(ctx, out, *levels, flags, target);
  // The 9P2000.L driver is not part of this build; refuse plainly rather
  // than pretend a suite ran.
  out << "startup: the dotl track is not available in this build\n";
  return 2;
}

}  // namespace corvin
