// 9P2000 message-type bytes; the reserved tag and fid come with them.
#ifndef CORVIN_WIRE_STYX_STYX_TYPES_H_
#define CORVIN_WIRE_STYX_STYX_TYPES_H_

#include <cstdint>

#include "wire/common_types.h"

namespace corvin {

// Scoped so that the 9P2000.L codec can use the same message names.
namespace styx {
inline constexpr uint8_t kTversion = version::kTversion, kRversion = version::kRversion,
                         kTauth = 102, kRauth = 103, kTattach = 104, kRattach = 105,
                         kRerror = 107, kTflush = 108, kRflush = 109, kTwalk = 110,
                         kRwalk = 111, kTopen = 112, kRopen = 113, kTcreate = 114,
                         kRcreate = 115, kTread = 116, kRread = 117, kTwrite = 118,
                         kRwrite = 119, kTclunk = 120, kRclunk = 121, kTremove = 122,
                         kRremove = 123, kTstat = 124, kRstat = 125, kTwstat = 126,
                         kRwstat = 127;
}  // namespace styx

}  // namespace corvin

#endif  // CORVIN_WIRE_STYX_STYX_TYPES_H_
