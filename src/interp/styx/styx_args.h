// The argument readers only the styx operations use, beside the shared
// ones of args.h.
#ifndef CORVIN_INTERP_STYX_STYX_ARGS_H_
#define CORVIN_INTERP_STYX_STYX_ARGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace corvin {

// Absent: def. An integer or a number (truncated) reduced to its low 32
// bits. Strings are refused: "arg %q: want int, got %T".
Result<uint32_t> uint32Arg(const Object& args, std::string_view key, uint32_t def);

// Absent: def. "arg %q: want string, got %T".
Result<std::string> stringArgDefault(const Object& args, std::string_view key, std::string def);

// Absent: an empty list. "arg %q[%d]: want string, got %T",
// "arg %q: want array, got %T".
Result<std::vector<std::string>> stringsArg(const Object& args, std::string_view key);

// An integer or a number reduced to 32 bits, or a Plan 9 mode string.
// "missing arg %q", "arg %q: want int or mode string, got %T".
Result<uint32_t> permArg(const Object& args, std::string_view key);

// Absent: def; present: what intArg makes of it, errors included. For the
// optional integers of the request operations, which still refuse a bad
// value instead of quietly sending the default.
Result<int64_t> intArgDefault(const Object& args, std::string_view key, int64_t def);

}  // namespace corvin

#endif  // CORVIN_INTERP_STYX_STYX_ARGS_H_
