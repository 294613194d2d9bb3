/*
 * Builds an Options from the environment and the argument list, and holds the help text.
 * Environment values are stored first and the arguments are parsed over them, so a flag replaces a
 * variable. The shared parser fills the common fields and calls back here for the options that
 * belong to styxd.
 */
#include "options.h"

#include <fmt/format.h>

namespace corvin::styxd {

// The defaults are spelled out in the literal, so it does not follow a default that changes
// elsewhere.
std::string UsageText() {
  return "usage: styxd [options] <host:port>\n"
         "       styxd [options] --stdio\n"
         "\n"
         "A 9P2000 file server holding an in-memory tree; nothing survives a restart.\n"
         "With port 0 a free port is chosen; the first line on standard output is\n"
         "always \"listening on <host>:<port>\".\n"
         "\n"
         "options:\n"
         "  --stdio              serve one client on standard input and output\n"
         "  --msize=N            the largest msize granted (default 1048576)\n"
         "  --block-size=N       bytes per storage block (default 4096)\n"
         "  --max-blocks=N       blocks of written data the whole tree may hold (default 131072)\n"
         "  --max-file-size=N    the longest a file may be, holes included (default 1099511627776)\n"
         "  --relay-uri=TEXT     initial .relay/uri (or STYXD_RELAY_URI)\n"
         "  --relay-token=TEXT   initial .relay/token (or STYXD_RELAY_TOKEN, which other\n"
         "                       users cannot read off the process list)\n"
         "  --break=NAME         misbehave on purpose in one way (repeatable; see --list-breaks)\n"
         "  --list-breaks        list the deliberate faults and exit\n"
         "  --version            print the version line and exit\n"
         "  --help               print this text and exit\n";
}

Result<Options> ParseOptions(const std::vector<std::string>& args, const char* (*env_lookup)(const char*)) {
  Options o;
  if (const char* v = env_lookup("STYXD_RELAY_URI")) o.relay_uri = v;
  if (const char* v = env_lookup("STYXD_RELAY_TOKEN")) o.relay_token = v;
  // The callback writes into the same o that the shared parser fills. It returns true for an
  // option it took, false for a name it does not know, and an error for a bad value.
  Status ok = servers::ParseCommonOptions(
      args, 0xFFFFFFFF, o, [&o](const std::string& name, const std::string& value) -> Result<bool> {
        if (name == "relay-uri") {
          o.relay_uri = value;
        } else if (name == "relay-token") {
          o.relay_token = value;
        } else if (name == "break") {
          const BreakInfo* b = FindBreak(value);
          // An error, not false: the option is known and its value is wrong, so the message can
          // quote that value.
          if (b == nullptr) return Failf("--break: no break called {:?} (see --list-breaks)", value);
          // Breaks add up over repeated flags, while a repeated relay option keeps its last value.
          o.breaks.Add(b->id);
        } else {
          return false;
        }
        return true;
      });
  if (!ok) return std::unexpected(ok.error());
  return o;
}

}  // namespace corvin::styxd
