// The 9P2000 qid and stat records and the string primitive, with their
// decoders over byte ranges that start at the item. Decoders never read
// past the range they are given and report what they consumed.
#ifndef CORVIN_WIRE_STYX_STYX_STAT_H_
#define CORVIN_WIRE_STYX_STYX_STAT_H_

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/hex.h"

namespace corvin {

// 13 bytes on the wire: type[1] version[4] path[8].
struct StyxQid {
  uint8_t Type = 0;  // 0x80 dir, 0x40 append, 0x20 excl, 0x10 mount, 0x08 auth, 0x04 tmp
  uint32_t Version = 0;
  uint64_t Path = 0;

  bool operator==(const StyxQid&) const = default;
};

inline constexpr size_t kStyxQidSize = 13;
// size[2] type[2] dev[4] qid[13] mode[4] atime[4] mtime[4] length[8].
inline constexpr size_t kStyxStatFixedSize = 41;

// The 9P2000 stat record. The size field is not kept: it is computed when
// the record is encoded.
struct StyxStat {
  uint16_t Type = 0;
  uint32_t Dev = 0;
  StyxQid Qid;
  uint32_t Mode = 0;
  uint32_t Atime = 0;
  uint32_t Mtime = 0;
  uint64_t Length = 0;
  std::string Name;
  std::string Uid;
  std::string Gid;
  std::string Muid;

  bool operator==(const StyxStat&) const = default;
};

// A decoded item and the number of bytes it occupied.
template <typename T>
struct Decoded {
  T value;
  size_t consumed = 0;
};

Result<Decoded<StyxQid>> decodeStyxQid(std::span<const uint8_t> b);
// The string is taken as raw bytes; no check of the character encoding.
Result<Decoded<std::string>> getStyxString(std::span<const uint8_t> b);
// The record starting at its size field; consumed is size + 2.
Result<Decoded<StyxStat>> DecodeStyxStat(std::span<const uint8_t> b);

void AppendStyxQid(Bytes* out, const StyxQid& q);
// The record in wire layout with size = total length - 2.
Bytes EncodeStyxStat(const StyxStat& stat);

}  // namespace corvin

#endif  // CORVIN_WIRE_STYX_STYX_STAT_H_
