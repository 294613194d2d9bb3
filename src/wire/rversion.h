// The Rversion parser shared by the version operations and the pre-flight
// check.
#ifndef CORVIN_WIRE_RVERSION_H_
#define CORVIN_WIRE_RVERSION_H_

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace corvin {

struct Rversion {
  uint32_t msize = 0;
  std::string version;
};

// Checks, in order: at least 7 bytes, type 101, size field within the bytes,
// at least 13 bytes, version string within the bytes. Bytes beyond the
// version are ignored.
Result<Rversion> ParseRversion(std::span<const uint8_t> frame);

}  // namespace corvin

#endif  // CORVIN_WIRE_RVERSION_H_
