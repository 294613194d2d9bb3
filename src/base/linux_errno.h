// The Linux errno a 9P2000.L server sends back in Rlerror, as a value.
//
// The 9P2000.L client returns it as an Error of kind kLinuxErrno whose code is
// the number, never wrapped at the source, so the interpreter can walk any
// error chain for it and name the refusal ("ENOENT") for a fixture to judge.
#ifndef CORVIN_BASE_LINUX_ERRNO_H_
#define CORVIN_BASE_LINUX_ERRNO_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvin {

struct Errno {
  uint32_t number = 0;

  // The lower-case C-library message ("no such file or directory"), or
  // "errno %d" for numbers without one (0, 41, 58, 133 and up).
  std::string Text() const;
  // Error(Text(), Error::Kind::kLinuxErrno, number).
  Error AsError() const;

  bool operator==(const Errno&) const = default;
};

// The message for errno n, empty when Linux has none for it.
std::string_view LinuxErrnoMessage(uint32_t n);

// The first Errno in err's chain (err itself first), if any.
std::optional<Errno> FindErrno(const Error& err);

}  // namespace corvin

#endif  // CORVIN_BASE_LINUX_ERRNO_H_
