// Track versions: a semver per track plus a corpus tick that rises with
// every added test and every raised fixture revision.
#ifndef CORVIN_CLI_VERSION_H_
#define CORVIN_CLI_VERSION_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/listing.h"

namespace corvin {

struct TrackVersion {
  std::string Track;
  std::string Semver;
  int64_t Odometer = 0;
  int64_t Tests = 0;
  int64_t Levels = 0;

  // "styx   v1.2.0-SLOP    (corpus tick 215, 32 levels)"
  std::string String() const;
};

// "v1.2.0" for styx, "v1.1.0" for dotl, nothing for any other name.
std::optional<std::string_view> trackSemver(std::string_view track);

Result<TrackVersion> resolveTrackVersion(std::string_view track, bool extended,
                                         const LevelLoader& load = builtinLevelLoader());

// The --version output: the program line on `out`, then one line per track
// on `out`, or its loading error on `err`. Always 0.
int writeVersionReport(std::ostream& out, std::ostream& err, bool extended,
                       const LevelLoader& load = builtinLevelLoader());

}  // namespace corvin

#endif  // CORVIN_CLI_VERSION_H_
