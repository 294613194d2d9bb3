// Option-value syntax for integers and booleans as typed on a command line.
#ifndef CORVIN_BASE_NUMBER_SYNTAX_H_
#define CORVIN_BASE_NUMBER_SYNTAX_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace corvin {

// Decimal, 0x/0X hex, 0o/0O octal, 0b/0B binary, or a leading 0 for octal;
// underscores between digits are allowed only after a base prefix. Errors
// are exactly "parse error" or "value out of range".
Result<uint64_t> ParseUnsigned(std::string_view text);

// 1, t, T, true, TRUE, True, 0, f, F, false, FALSE, False; else "parse error".
Result<bool> ParseBoolean(std::string_view text);

}  // namespace corvin

#endif  // CORVIN_BASE_NUMBER_SYNTAX_H_
