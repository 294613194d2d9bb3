// Readers for the arguments object of a step, shared by the operations of
// both tracks. Their messages name the key and the kind that was found.
#ifndef CORVIN_INTERP_ARGS_H_
#define CORVIN_INTERP_ARGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace corvin {

// An integer; a number truncated toward zero; or a string holding a decimal
// integer (sign allowed) once white space is trimmed. "missing arg %q",
// "arg %q: non-numeric string %q", "arg %q: want int, got %T".
Result<int64_t> intArg(const Object& args, std::string_view key);

// "missing arg %q", "arg %q: want string, got %T".
Result<std::string> stringArg(const Object& args, std::string_view key);

// The elements of list `l` (argument `key`) as strings; a non-string element
// fails with "arg %q[%d]: want string, got %T".
Result<std::vector<std::string>> stringElements(std::string_view key, const List& l);

// A list of strings. "missing arg %q", "arg %q[%d]: want string, got %T",
// "arg %q: want []string, got %T".
Result<std::vector<std::string>> stringSliceArg(const Object& args, std::string_view key);

// An integer or a number truncated toward zero; def for anything else.
int64_t optIntArg(const Object& args, std::string_view key, int64_t def);

// A string; def for anything else.
std::string optStringArg(const Object& args, std::string_view key, std::string def);

// True only for the boolean true.
bool optBoolArg(const Object& args, std::string_view key);

// An octal mode of any length ("" is 0, no range check; the value wraps at
// 32 bits). "mode %q: non-octal digit %q".
Result<uint32_t> parseMode(std::string_view text);

// A number truncated toward zero into 64 bits. NaN and values outside the
// range give INT64_MIN, the conversion instruction's own answer, rather than
// undefined behaviour.
int64_t TruncateToInt64(double d);

}  // namespace corvin

#endif  // CORVIN_INTERP_ARGS_H_
