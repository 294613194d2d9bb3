// Builders for the 9P2000 requests that carry variable-length parts. Each
// returns a whole frame with its size field filled in. They check nothing:
// strings over 65535 bytes and frames over 4 GiB are the caller's to avoid.
// Requests of fixed layout (Tversion, Tflush, Topen, Tread, Tclunk, Tremove,
// Tstat) are laid out by their users.
#ifndef CORVIN_WIRE_STYX_STYX_BUILD_H_
#define CORVIN_WIRE_STYX_STYX_BUILD_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "wire/styx/styx_stat.h"
#include "wire/styx/styx_types.h"

namespace corvin {

Bytes BuildStyxTattach(uint16_t tag, uint32_t fid, uint32_t afid, std::string_view uname,
                       std::string_view aname);
Bytes BuildStyxTauth(uint16_t tag, uint32_t afid, std::string_view uname, std::string_view aname);
Bytes BuildStyxTcreate(uint16_t tag, uint32_t fid, std::string_view name, uint32_t perm,
                       uint8_t mode);
Bytes BuildStyxTwalk(uint16_t tag, uint32_t fid, uint32_t newfid,
                     const std::vector<std::string>& names);
Bytes BuildStyxTwrite(uint16_t tag, uint32_t fid, uint64_t offset, std::span<const uint8_t> data);
Bytes BuildStyxTwstat(uint16_t tag, uint32_t fid, const StyxStat& stat);

}  // namespace corvin

#endif  // CORVIN_WIRE_STYX_STYX_BUILD_H_
