/*
 * Turns an argument list into CommonOptions in one pass from left to right, stopping at the first
 * error with whatever was set before it left in place. An argument is tried as the address, then
 * as a flag, then as a common number, and last as an option of the server's own through the
 * callback. Whether an address is needed is decided after the loop, since the flags may come in
 * any order.
 */
#include "server_options.h"

#include <charconv>

#include <fmt/format.h>

namespace corvin::servers {

Result<uint64_t> ParseOptionNumber(const std::string& name, const std::string& text, uint64_t min, uint64_t max) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: "4k" stops at the k, and a sign, a leading space or a value
  // past 64 bits is refused here too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Failf("--{}: {:?} is not a number", name, text);
  }
  if (v < min || v > max) return Failf("--{}: {} is outside {}..{}", name, v, min, max);
  return v;
}

Status ParseCommonOptions(const std::vector<std::string>& args, uint32_t max_msize, CommonOptions& o,
                          const ExtraOption& extra) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      if (!o.address.empty()) return Failf("more than one address: {:?} and {:?}", o.address, arg);
      o.address = arg;
      continue;
    }
    std::string name = arg.substr(2), value;
    // Tells "--name=" with an empty value from "--name", which takes the next argument.
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    bool* flag = name == "stdio"         ? &o.stdio
                 : name == "help"        ? &o.help
                 : name == "version"     ? &o.version
                 : name == "list-breaks" ? &o.list_breaks
                                         : nullptr;
    if (flag != nullptr) {
      if (has_value) return Failf("--{} takes no value", name);
      *flag = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Failf("--{} needs a value", name);
      // The next argument is taken whatever it looks like: "--msize --stdio" makes "--stdio" the
      // value, which then fails as a number.
      value = args[++i];
    }
    // The limits: one storage block at least, and sizes whose sums cannot
    // overflow 64 bits.
    const struct {
      const char* name;
      uint64_t min, max;
    } numbers[] = {
        {"msize", 4096, max_msize},
        {"block-size", 512, uint64_t{1} << 24},
        {"max-blocks", 1, uint64_t{1} << 40},
        {"max-file-size", 1, uint64_t{1} << 62},
    };
    bool known = false;
    for (const auto& n : numbers) {
      if (name != n.name) continue;
      auto v = ParseOptionNumber(name, value, n.min, n.max);
      if (!v) return std::unexpected(v.error());
      // The cast loses nothing, as max_msize is itself 32 bits wide.
      if (name == "msize") o.max_msize = static_cast<uint32_t>(*v);
      if (name == "block-size") o.block_size = *v;
      if (name == "max-blocks") o.max_blocks = *v;
      if (name == "max-file-size") o.max_file_size = *v;
      known = true;
    }
    if (known) continue;
    // Asked last, so a server cannot redefine a common option.
    auto taken = extra(name, value);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return Failf("unknown option --{}", name);
  }
  if (!o.help && !o.version && !o.list_breaks) {
    if (o.stdio && !o.address.empty()) return Fail("give either an address or --stdio, not both");
    if (!o.stdio && o.address.empty()) return Fail("no address to listen on (host:port, or --stdio)");
  }
  return {};
}

}  // namespace corvin::servers
