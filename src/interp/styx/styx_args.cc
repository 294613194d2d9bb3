/*
 * Turns entries of an argument object into typed values, or into an error naming the key and the
 * kind found. Each reader settles a missing key first (default, empty list or error) and only then
 * looks at the value's kind. The two 32-bit readers share one narrowing helper, while the 64-bit
 * one leaves conversion to intArg.
 */
#include "interp/styx/styx_args.h"

#include "interp/args.h"
#include "interp/plan9_mode.h"

namespace corvin {

namespace {

// The low 32 bits of an integer or a truncated number; nullopt for other kinds.
std::optional<uint32_t> low32(const Value& v) {
  if (v.is_int()) return static_cast<uint32_t>(v.as_int());
  // Casting a double outside the uint32_t range directly is undefined, so it goes through int64_t
  // first: 4294967297.0 becomes 1.
  if (v.is_number()) return static_cast<uint32_t>(TruncateToInt64(v.as_number()));
  return std::nullopt;
}

}  // namespace

Result<uint32_t> uint32Arg(const Object& args, std::string_view key, uint32_t def) {
  auto it = args.find(key);
  if (it == args.end()) return def;
  if (auto u = low32(it->second)) return *u;
  return Failf("arg {}: want int, got {}", Quote(key), KindName(it->second));
}

Result<std::string> stringArgDefault(const Object& args, std::string_view key, std::string def) {
  auto it = args.find(key);
  if (it == args.end()) return def;
  if (!it->second.is_string()) {
    return Failf("arg {}: want string, got {}", Quote(key), KindName(it->second));
  }
  return it->second.as_string();
}

Result<std::vector<std::string>> stringsArg(const Object& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return std::vector<std::string>{};
  if (!it->second.is_list()) {
    return Failf("arg {}: want array, got {}", Quote(key), KindName(it->second));
  }
  // The key goes along so that a bad element can be reported by position, as in arg "names"[1].
  return stringElements(key, it->second.as_list());
}

Result<uint32_t> permArg(const Object& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return Failf("missing arg {}", Quote(key));
  // Numbers are taken as bits before strings are parsed, so the string "0755" is never read as
  // octal.
  if (auto u = low32(it->second)) return *u;
  if (it->second.is_string()) return parsePlan9Mode(it->second.as_string());
  return Failf("arg {}: want int or mode string, got {}", Quote(key), KindName(it->second));
}

Result<int64_t> intArgDefault(const Object& args, std::string_view key, int64_t def) {
  if (args.find(key) == args.end()) return def;
  return intArg(args, key);
}

}  // namespace corvin
