// The program's entry: profiling, option parsing and dispatch to exactly
// one mode (usage, version report, frame validation, listing, or a run).
// Kept apart from main() so tests can drive the whole command line
// in-process.
#ifndef CORVIN_CLI_CORVIN_MAIN_H_
#define CORVIN_CLI_CORVIN_MAIN_H_

#include <iostream>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/flags.h"
#include "cli/listing.h"
#include "transport/target.h"

namespace corvin {

struct MainEnv {
  std::istream* in = &std::cin;
  LevelLoader loadLevels = builtinLevelLoader();
};

// `args[0]` is the invocation name. Returns the process exit code.
int corvinMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const MainEnv& env = MainEnv());
int corvinMain(int argc, char** argv, std::ostream& out, std::ostream& err);

// Runs the suite of `f.track` against `target` within `ctx`.
int runTarget(const Context& ctx, std::ostream& out, std::ostream& err, const cliFlags& f,
              const Target& target);

}  // namespace corvin

#endif  // CORVIN_CLI_CORVIN_MAIN_H_
