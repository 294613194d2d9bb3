#include "options.h"

#include <charconv>

#include <fmt/format.h>

#include "messages.h"

namespace corvin::dotld {
namespace {

Result<uint64_t> ParseNumber(const std::string& name, const std::string& text, uint64_t min, uint64_t max) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Failf("--{}: {:?} is not a number", name, text);
  }
  if (v < min || v > max) return Failf("--{}: {} is outside {}..{}", name, v, min, max);
  return v;
}

}  // namespace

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
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      if (!o.address.empty()) return Failf("more than one address: {:?} and {:?}", o.address, arg);
      o.address = arg;
      continue;
    }
    std::string name = arg.substr(2), value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto flag = [&]() -> Status {
      if (has_value) return Failf("--{} takes no value", name);
      return {};
    };
    auto take = [&]() -> Result<std::string> {
      if (has_value) return value;
      if (i + 1 >= args.size()) return Failf("--{} needs a value", name);
      return args[++i];
    };
    Status ok;
    if (name == "stdio") {
      ok = flag();
      o.stdio = true;
    } else if (name == "help") {
      ok = flag();
      o.help = true;
    } else if (name == "version") {
      ok = flag();
      o.version = true;
    } else if (name == "list-breaks") {
      ok = flag();
      o.list_breaks = true;
    } else {
      auto v = take();
      if (!v) return std::unexpected(v.error());
      if (name == "msize") {
        // Bounded so a Tread count above the limit the decoder enforces can
        // never be one a real msize allows.
        auto n = ParseNumber(name, *v, 4096, kMaxIoCount);
        if (!n) return std::unexpected(n.error());
        o.max_msize = static_cast<uint32_t>(*n);
      } else if (name == "block-size") {
        auto n = ParseNumber(name, *v, 512, uint64_t{1} << 24);
        if (!n) return std::unexpected(n.error());
        o.block_size = *n;
      } else if (name == "max-blocks") {
        auto n = ParseNumber(name, *v, 1, uint64_t{1} << 40);
        if (!n) return std::unexpected(n.error());
        o.max_blocks = *n;
      } else if (name == "max-file-size") {
        auto n = ParseNumber(name, *v, 1, uint64_t{1} << 62);
        if (!n) return std::unexpected(n.error());
        o.max_file_size = *n;
      } else if (name == "break") {
        const BreakInfo* b = FindBreak(*v);
        if (b == nullptr) return Failf("--break: no break called {:?} (see --list-breaks)", *v);
        o.breaks.Add(b->id);
      } else {
        return Failf("unknown option --{}", name);
      }
    }
    if (!ok) return std::unexpected(ok.error());
  }
  if (!o.help && !o.version && !o.list_breaks) {
    if (o.stdio && !o.address.empty()) return Fail("give either an address or --stdio, not both");
    if (!o.stdio && o.address.empty()) return Fail("no address to listen on (host:port, or --stdio)");
  }
  return o;
}

}  // namespace corvin::dotld
