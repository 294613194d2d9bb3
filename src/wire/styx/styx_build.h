// Builders for every 9P2000 request: nothing outside this file lays out a
// request by hand. Each returns a whole frame with its size field filled in.
// They check nothing: strings over 65535 bytes and frames over 4 GiB are the
// caller's to avoid.
//
// Thread rules: plain functions; the Into form writes only the buffer it is
// given.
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

Bytes BuildStyxTversion(uint16_t tag, uint32_t msize, std::string_view version);
Bytes BuildStyxTattach(uint16_t tag, uint32_t fid, uint32_t afid, std::string_view uname,
                       std::string_view aname);
Bytes BuildStyxTauth(uint16_t tag, uint32_t afid, std::string_view uname, std::string_view aname);
Bytes BuildStyxTcreate(uint16_t tag, uint32_t fid, std::string_view name, uint32_t perm,
                       uint8_t mode);
Bytes BuildStyxTwalk(uint16_t tag, uint32_t fid, uint32_t newfid,
                     const std::vector<std::string>& names);
Bytes BuildStyxTwrite(uint16_t tag, uint32_t fid, uint64_t offset, std::span<const uint8_t> data);
Bytes BuildStyxTwstat(uint16_t tag, uint32_t fid, const StyxStat& stat);
Bytes BuildStyxTflush(uint16_t tag, uint16_t oldtag);
Bytes BuildStyxTopen(uint16_t tag, uint32_t fid, uint8_t mode);
Bytes BuildStyxTread(uint16_t tag, uint32_t fid, uint64_t offset, uint32_t count);
Bytes BuildStyxTclunk(uint16_t tag, uint32_t fid);
Bytes BuildStyxTremove(uint16_t tag, uint32_t fid);
Bytes BuildStyxTstat(uint16_t tag, uint32_t fid);

// Bytes before the data of a Twrite: size type tag fid offset count.
inline constexpr size_t kStyxTwriteHeaderSize = 23;

// A Twrite of `count` data bytes laid out in *frame, which is resized to the
// whole frame and keeps its capacity, so a sender writing block after block
// allocates once. Returns the data part for the caller to fill in place.
std::span<uint8_t> BuildStyxTwriteInto(Bytes* frame, uint16_t tag, uint32_t fid, uint64_t offset,
                                       uint32_t count);

}  // namespace corvin

#endif  // CORVIN_WIRE_STYX_STYX_BUILD_H_
