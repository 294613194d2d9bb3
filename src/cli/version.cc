/*
 * Reports a semver and a corpus tick for the styx and dotl tracks. writeVersionReport resolves one
 * track at a time, so a loader failure costs that track its line and leaves the next one
 * untouched. The tick is summed afresh from the loaded levels on each call; nothing is cached.
 */
#include "cli/version.h"

#include <fmt/format.h>

#include "base/value.h"
#include "cli/flags.h"

namespace corvin {

std::optional<std::string_view> trackSemver(std::string_view track) {
  if (track == kTrackStyx) return "v1.2.0";
  if (track == kTrackDotl) return "v1.1.0";
  return std::nullopt;
}

std::string TrackVersion::String() const {
  // The width argument comes right after the string it pads, the order in which fmt's automatic
  // numbering takes them. With the suffix -SLOP the column is 8 + 5 = 13 wide; longer text is not
  // cut.
  return fmt::format("{:<6} {:<{}} (corpus tick {}, {} levels)", Track,
                     Semver + std::string(buildSuffix), 8 + buildSuffix.size(), Odometer, Levels);
}

Result<TrackVersion> resolveTrackVersion(std::string_view track, bool extended,
                                         const LevelLoader& load) {
  // Looked up first, so an unregistered name fails without running the loader.
  auto semver = trackSemver(track);
  if (!semver) return Failf("no semver registered for track {}", Quote(track));
  auto levels = load(track, extended);
  if (!levels) return Fail(levels.error());
  TrackVersion v{std::string(track), std::string(*semver)};
  v.Levels = static_cast<int64_t>(levels->size());
  for (const Level& level : *levels) {
    for (const Test& test : level.Tests) {
      ++v.Tests;
      // A fixture without a revision is at its first one.
      v.Odometer += test.Version < 1 ? 1 : test.Version;
    }
  }
  return v;
}

int writeVersionReport(std::ostream& out, std::ostream& err, bool extended,
                       const LevelLoader& load) {
  out << "corvin " << kProgramVersion << buildSuffix << '\n';
  for (std::string_view track : {kTrackStyx, kTrackDotl}) {
    auto v = resolveTrackVersion(track, extended, load);
    if (v) out << "  track " << v->String() << '\n';
    else err << "  track " << track << ": " << v.error().message() << '\n';
  }
  return 0;
}

}  // namespace corvin
