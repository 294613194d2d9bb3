/*
 * Declares the program's options on a FlagSet and works out the values that depend on how it was
 * started. The track implied by the program name and the user name are inputs to defineFlags, so
 * they must be known before it runs; parsing the command line comes after it. deriveArgv0Track
 * builds on programBaseName and yields an empty string when the name implies no track. parseTrack
 * is the check for a track value, since the option itself accepts any string.
 */
#include "cli/flags.h"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "base/value.h"

namespace corvin {

// Both views are copied into strings here, but f is bound by address and must outlive any parsing
// done with fs.
void defineFlags(FlagSet& fs, cliFlags& f, std::string_view derivedTrack, std::string_view user) {
  fs.BoolVar(&f.extended, "extended", false, "include extended levels");
  fs.StringVar(&f.aname, "aname", "", "attach aname");
  fs.StringVar(&f.uname, "uname", std::string(user), "attach uname");
  fs.StringVar(&f.test, "test", "",
               "run only tests whose name contains this substring (case-sensitive)");
  fs.StringVar(&f.codename, "codename", "",
               "run only the test with this exact codename (the single-word handle shown in "
               "[brackets])");
  fs.BoolVar(&f.list, "list", false, "list levels/tests and exit");
  fs.BoolVar(&f.verbose, "verbose", false,
             "print every op's request/response, and each passing test's wall time");
  fs.BoolVar(&f.noColor, "no-color", false, "disable ANSI color");
  fs.Uint64Var(&f.msize, "msize", 8192, "client msize");
  // A negative wait would fail every request before it is sent.
  fs.DurationVar(&f.timeout, "timeout", std::chrono::seconds(5), "per-op timeout", Duration::zero());
  // Because "help" is defined, --help sets this field and parsing goes on. "-h" is not defined and
  // makes Parse return kHelp instead.
  fs.BoolVar(&f.help, "help", false, "print help");
  fs.BoolVar(&f.showVersion, "version", false, "print version and exit");
  fs.BoolVar(&f.validate, "validate", false, "validate raw 9P messages");
  fs.StringVar(&f.fileName, "file", "", "read messages from file (used with --validate)");
  fs.StringVar(&f.sendType, "send", "", "expected request type (used with --validate)");
  fs.StringVar(&f.expectType, "expect", "", "expected response type (used with --validate)");
  // The default is not empty, so an empty list has to be asked for with "--caps=".
  fs.StringVar(&f.caps, "caps", "permissions,xattr_writable,rename_cycle_detect",
               "comma-separated server capabilities");
  fs.StringVar(&f.skip, "skip", "",
               "comma-separated tags; tests carrying ANY of these are skipped");
  fs.StringVar(&f.track, "track", derivedTrack.empty() ? std::string(kTrackStyx)
                                                       : std::string(derivedTrack),
               "training track: dotl (9P2000.L) or styx (9P2000); default is styx, or the "
               "track named by argv[0] (e.g. styx-test → styx, dotl-test → dotl)");
  fs.StringVar(&f.scratchDir, "scratch-dir", "",
               "styx only: name of a writable subdir under the export root; on every Tattach "
               "the runner transparently walks (or creates+walks) into it and aliases the "
               "saved root fid to it, so fixtures' creates target this subdir instead of the "
               "export root. Use against servers whose root is read-only (e.g. Inferno's 0555 "
               "/). Empty (default) = no redirect.");
  fs.BoolVar(&f.introspect, "introspect", false,
             "force fid-FSM + validating-decoder structure via stderr introspection (stdio:// "
             "only; sets 9PTEST_INTROSPECT=1 in the child)");
  fs.Var(&f.set, "set",
         "set key=value in session.Saved (repeatable; available to fixtures via {{/key}})");
  fs.BoolVar(&f.noCleanup, "no-cleanup", false,
             "skip fixtures' cleanup blocks, leaving test artifacts on the server for "
             "post-mortem inspection (only observable against persistent targets like "
             "tcp://; a stdio:// server dies with the fixture anyway)");
}

std::string programBaseName(std::string_view argv0) {
  // An empty path gives ".", and returning here also means the code below has at least one
  // character to work on.
  if (argv0.empty()) return ".";
  while (argv0.size() > 1 && argv0.back() == '/') argv0.remove_suffix(1);
  // A path of slashes only has been cut to "/" by now. Without this return the slash would be
  // stripped as a separator, leaving an empty name. For "a/b/" the loop leaves "a/b", and the part
  // after the last slash is "b".
  if (argv0 == "/") return "/";
  if (size_t slash = argv0.rfind('/'); slash != std::string_view::npos) {
    argv0.remove_prefix(slash + 1);
  }
  return std::string(argv0);
}

std::string deriveArgv0Track(std::string_view argv0) {
  std::string name = programBaseName(argv0);
  // std::tolower is undefined for negative values other than EOF, so a char that may be signed
  // goes through unsigned char first.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kSuffix = "-test";
  if (!name.ends_with(kSuffix)) return "";
  name.resize(name.size() - kSuffix.size());
  // What precedes the suffix must itself be a track: "dotl-test" gives "dotl", while "9p-test" and
  // a bare "-test" give an empty string.
  return IsTrack(name) ? name : "";
}

// Letter case matters here, unlike in the program name: "STYX" is an error.
Result<std::string> parseTrack(std::string_view value) {
  if (value.empty()) return std::string(kTrackStyx);
  if (IsTrack(value)) return std::string(value);
  return Failf("invalid --track {}: want dotl or styx", Quote(value));
}

std::string userName() {
  // getenv returns null for an unset variable, and a std::string must not be built from a null
  // pointer.
  const char* u = std::getenv("USER");
  return u ? u : "";
}

}  // namespace corvin
