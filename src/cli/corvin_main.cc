#include "cli/corvin_main.h"

#include <chrono>
#include <cstdlib>

#include "cli/flag_set.h"
#include "cli/profiling.h"
#include "cli/usage.h"
#include "cli/version.h"
#include "diag/validate.h"
#include "introspect/overlay.h"
#include "run/run_all.h"

namespace corvin {

// The run's context is created by corvinMain as a plain local object and
// only handed out as const here; the sessions of the run take it mutable.
int runTarget(const Context& ctx, std::ostream& out, std::ostream& err, const cliFlags& f,
              const Target& target) {
  runEnv env = builtinRunEnv();
  env.err = &err;
  if (!introspect::wantsOverlay(f.introspect, target)) {
    return runAll(const_cast<Context&>(ctx), out, f, target, env);
  }
  // The overlay's reference is projected from every loaded level, so the
  // levels are loaded here once and the run is handed the same ones.
  Result<std::vector<Level>> levels = env.load(f.track, f.extended);
  if (!levels) return runAll(const_cast<Context&>(ctx), out, f, target, env);
  introspect::Overlay overlay(f.track, *levels, StderrWriter());
  env.observer = &overlay;
  env.load = [&levels](std::string_view, bool) -> Result<std::vector<Level>> { return *levels; };
  return runAll(const_cast<Context&>(ctx), out, f, target, env);
}

int corvinMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const MainEnv& env) {
  const char* profilePath = std::getenv("9PTEST_CPUPROFILE");
  // Stopped on every way out of a mode, not only after a run: a profile
  // left to the library's exit handler would still print its own line.
  struct profileStop {
    std::function<void()> stop;
    ~profileStop() {
      if (stop) stop();
    }
  } stopProfile{startCpuProfile(profilePath ? profilePath : "", err)};

  std::string argv0 = args.empty() ? "" : args[0];
  const std::string program = programBaseName(argv0);
  const std::string derivedTrack = deriveArgv0Track(argv0);

  cliFlags f;
  FlagSet fs;
  defineFlags(fs, f, derivedTrack, userName());
  auto usage = [&] { writeUsage(err, program, derivedTrack, fs); };

  FlagParseResult parsed =
      fs.Parse(args.empty() ? std::vector<std::string>{}
                            : std::vector<std::string>(args.begin() + 1, args.end()));
  switch (parsed.status) {
    case FlagParseResult::Status::kOk:
      break;
    case FlagParseResult::Status::kHelp:
      usage();
      return 0;
    case FlagParseResult::Status::kError:
      err << parsed.message << '\n';
      usage();
      return 2;
  }

  if (f.help) {
    usage();
    return 0;
  }
  if (f.showVersion) return writeVersionReport(out, err, f.extended, env.loadLevels);
  auto track = parseTrack(f.track);
  if (!track) {
    err << track.error().message() << '\n';
    return 2;
  }
  f.track = *track;
  if (f.validate) return runValidate(f.fileName, *env.in, out, err);
  if (f.list) return listAll(out, err, f.extended, f.track, env.loadLevels);
  if (parsed.positional.empty()) {
    usage();
    return 0;
  }
  if (parsed.positional.size() > 1) {
    usage();
    return 2;
  }
  auto target = parseAddr(parsed.positional[0]);
  if (!target) {
    err << target.error().message() << '\n';
    return 2;
  }
  Context ctx = Context::WithTimeout(std::chrono::seconds(300));
  return runTarget(ctx, out, err, f, *target);
}

int corvinMain(int argc, char** argv, std::ostream& out, std::ostream& err) {
  return corvinMain(std::vector<std::string>(argv, argv + argc), out, err);
}

}  // namespace corvin
