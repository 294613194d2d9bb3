// The command line's side of the option record (run/options.h): every
// option defined with its default and help text, which track the invocation
// name implies, and track validation.
#ifndef CORVIN_CLI_FLAGS_H_
#define CORVIN_CLI_FLAGS_H_

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "cli/flag_set.h"
#include "run/options.h"

namespace corvin {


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
