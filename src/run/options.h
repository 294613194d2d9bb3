// The option record of a run and the small pure helpers around it: the
// program's version, the tracks, and the capability and skip sets the run
// drivers consult. The command line fills it (cli/flags.h); everything
// else only reads it.
#ifndef CORVIN_RUN_OPTIONS_H_
#define CORVIN_RUN_OPTIONS_H_

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace corvin {

// The program's own version (the project's, set once in the build) and the
// build suffix shown after it and after every track semver.
extern const std::string_view kProgramVersion;
inline constexpr std::string_view buildSuffix = "-SLOP";

// The built-in tracks.
inline constexpr std::string_view kTrackStyx = "styx";
inline constexpr std::string_view kTrackDotl = "dotl";
bool IsTrack(std::string_view name);

// An ordered list of strings filled by a repeatable option: every occurrence
// appends its value as is.
struct stringSliceFlag {
  std::vector<std::string> values;

  std::string String() const;
  void Set(std::string_view v) { values.emplace_back(v); }
};

// Built once, filled by the parser, read-only afterwards.
struct cliFlags {
  bool extended = false;
  std::string aname;
  std::string uname;
  std::string test;
  std::string codename;
  bool list = false;
  bool verbose = false;
  bool noColor = false;
  uint64_t msize = 0;
  Duration timeout{0};
  bool help = false;
  bool showVersion = false;
  bool validate = false;
  std::string fileName;
  std::string sendType;
  std::string expectType;
  std::string caps;
  std::string skip;
  bool introspect = false;
  stringSliceFlag set;
  std::string track;
  std::string scratchDir;
  bool noCleanup = false;

  // The comma-separated items of caps (resp. skip), trimmed, empties dropped.
  std::set<std::string> capSet() const;
  std::set<std::string> skipSet() const;
};

}  // namespace corvin

#endif  // CORVIN_RUN_OPTIONS_H_
