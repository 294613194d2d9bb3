// The option record and the small pure helpers around it: which track the
// invocation name implies, track validation, and the capability and skip
// sets the run drivers consult.
#ifndef CORVIN_CLI_FLAGS_H_
#define CORVIN_CLI_FLAGS_H_

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "cli/flag_set.h"

namespace corvin {

// The program's own version and the build suffix shown after it and after
// every track semver.
inline constexpr std::string_view kProgramVersion = "0.5.72";
inline constexpr std::string_view buildSuffix = "-SLOP";

// The built-in tracks.
inline constexpr std::string_view kTrackStyx = "styx";
inline constexpr std::string_view kTrackDotl = "dotl";
bool IsTrack(std::string_view name);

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

// Defines every option on `fs`, bound to the fields of `f`, with its default
// and help text. `derivedTrack` (possibly empty) picks the --track default;
// `user` is the --uname default.
void defineFlags(FlagSet& fs, cliFlags& f, std::string_view derivedTrack, std::string_view user);

// The last element of a path as typed: "/usr/bin/styx-test" → "styx-test".
std::string programBaseName(std::string_view argv0);

// "styx-test" → "styx", "DOTL-TEST" → "dotl"; anything else → "".
std::string deriveArgv0Track(std::string_view argv0);

// "" → styx; styx or dotl → itself; else `invalid --track "x": want dotl or styx`.
Result<std::string> parseTrack(std::string_view value);

// $USER, or empty.
std::string userName();

}  // namespace corvin

#endif  // CORVIN_CLI_FLAGS_H_
