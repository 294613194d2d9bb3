// Readers for the arguments object of a step, shared by the operations of
// both tracks. Their messages name the key and the kind that was found.
#ifndef CORVIN_INTERP_ARGS_H_
#define CORVIN_INTERP_ARGS_H_

#include <cstdint>
#include <optional>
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

// Reads a step's arguments in order and keeps the first error, so an
// operation reads everything it needs and checks once:
//
//   ArgReader a(args);
//   uint32_t msize = a.Read(uint32Arg, "msize", 8192u);
//   std::string version = a.Read(stringArgDefault, "version", std::string("9P2000"));
//   if (!a.ok()) return a.Failure();
//
// After the first failure nothing more is read and every getter answers T{}.
class ArgReader {
 public:
  explicit ArgReader(const Object& args) : args_(args) {}

  // `read(args, key, extra...)`, one of the readers of this file or of a
  // track's own.
  template <typename T, typename... P, typename... A>
  T Read(Result<T> (*read)(const Object&, std::string_view, P...), std::string_view key,
         A&&... extra) {
    if (err_) return T{};
    return Check(read(args_, key, std::forward<A>(extra)...));
  }

  // Any other fallible step that belongs to reading the arguments (a fid
  // lookup, a decode).
  template <typename T>
  T Check(Result<T> r) {
    if (err_) return T{};
    if (!r) {
      err_ = r.error();
      return T{};
    }
    return std::move(*r);
  }

  bool ok() const { return !err_; }
  // The first error; only after ok() turned false.
  std::unexpected<Error> Failure() const { return std::unexpected(*err_); }

 private:
  const Object& args_;
  std::optional<Error> err_;
};

// A number truncated toward zero into 64 bits. NaN and values outside the
// range give INT64_MIN, the conversion instruction's own answer, rather than
// undefined behaviour.
int64_t TruncateToInt64(double d);

}  // namespace corvin

#endif  // CORVIN_INTERP_ARGS_H_
