// What every 9P dialect numbers the same way: the reserved tag and fid, and
// the type bytes of the version exchange, which happens before any dialect
// has been agreed on.
#ifndef CORVIN_WIRE_COMMON_TYPES_H_
#define CORVIN_WIRE_COMMON_TYPES_H_

#include <cstdint>

namespace corvin {

inline constexpr uint16_t NOTAG = 0xFFFF;
inline constexpr uint32_t NOFID = 0xFFFFFFFF;

namespace version {
inline constexpr uint8_t kTversion = 100, kRversion = 101;
}  // namespace version

}  // namespace corvin

#endif  // CORVIN_WIRE_COMMON_TYPES_H_
