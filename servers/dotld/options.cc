/*
 * Turns dotld's arguments into an Options and holds the help text. The shared parser fills the
 * common part and passes other option names to a callback, which knows only "break"; an error from
 * either comes back as the result.
 */
#include "options.h"

#include <fmt/format.h>

#include "messages.h"

namespace corvin::dotld {

// The defaults are plain text here, so one changed elsewhere must be changed here too.
std::string UsageText() {
  return "usage: dotld [options] <host:port>\n"
         "       dotld [options] --stdio\n"
         "\n"
         "A 9P2000.L file server holding an in-memory Linux-style tree; nothing survives\n"
         "a restart. With port 0 a free port is chosen; the first line on standard\n"
         "output is always \"listening on <host>:<port>\". With 9PTEST_INTROSPECT=1 in\n"
         "the environment it describes itself on standard error.\n"
         "\n"
         "options:\n"
         "  --stdio              serve one client on standard input and output\n"
         "  --msize=N            the largest msize granted (default 1048576)\n"
         "  --block-size=N       bytes per storage block (default 4096)\n"
         "  --max-blocks=N       blocks of written data the whole tree may hold (default 131072)\n"
         "  --max-file-size=N    the longest a file may be, holes included (default 1099511627776)\n"
         "  --break=NAME         misbehave on purpose in one way (repeatable; see --list-breaks)\n"
         "  --list-breaks        list the deliberate faults and exit\n"
         "  --version            print the version line and exit\n"
         "  --help               print this text and exit\n";
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  // The parser and the callback fill the same object, the callback through a reference.
  Options o;
  // Bounded so a Tread count above the limit the decoder enforces can never
  // be one a real msize allows.
  Status ok = servers::ParseCommonOptions(
      args, kMaxIoCount, o, [&o](const std::string& name, const std::string& value) -> Result<bool> {
        // False means the name is not dotld's own, which is how --frobnicate ends as an unknown
        // option.
        if (name != "break") return false;
        const BreakInfo* b = FindBreak(value);
        if (b == nullptr) return Failf("--break: no break called {:?} (see --list-breaks)", value);
        // Adds to the set instead of replacing it, so --break may be repeated.
        o.breaks.Add(b->id);
        return true;
      });
  if (!ok) return std::unexpected(ok.error());
  return o;
}

}  // namespace corvin::dotld
