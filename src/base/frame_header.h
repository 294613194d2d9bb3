// The header every 9P frame starts with, in every dialect: size[4] type[1]
// tag[2], little-endian, where size counts the whole frame including itself.
// Reading checks that the seven bytes are there; writing trusts the caller to
// have made room. Neither compares size with the bytes that follow: what a
// short or overlong frame means is the business of whoever holds it.
//
// Thread rules: plain functions over caller-owned bytes.
#ifndef CORVIN_BASE_FRAME_HEADER_H_
#define CORVIN_BASE_FRAME_HEADER_H_

#include <cstdint>
#include <optional>
#include <span>

#include "base/byte_cursor.h"
#include "base/byte_order.h"
#include "base/hex.h"

namespace corvin {

inline constexpr size_t kFrameHeaderSize = 7;

struct FrameHeader {
  uint32_t size = 0;
  uint8_t type = 0;
  uint16_t tag = 0;

  bool operator==(const FrameHeader&) const = default;
};

// The header at the start of `frame`; nullopt when fewer than 7 bytes.
inline std::optional<FrameHeader> ReadFrameHeader(std::span<const uint8_t> frame) {
  ByteCursor c(frame);
  FrameHeader h;
  if (!c.U32(&h.size) || !c.U8(&h.type) || !c.U16(&h.tag)) return std::nullopt;
  return h;
}

inline void AppendFrameHeader(Bytes* out, const FrameHeader& h) {
  AppendU32(out, h.size);
  AppendU8(out, h.type);
  AppendU16(out, h.tag);
}

// Overwrites the first 7 bytes of `frame`, which must have them.
inline void PutFrameHeader(std::span<uint8_t> frame, const FrameHeader& h) {
  PutU32(frame, 0, h.size);
  frame[4] = h.type;
  PutU16(frame, 5, h.tag);
}

// Only the tag, for senders that reuse one frame under many tags.
inline void PutFrameTag(std::span<uint8_t> frame, uint16_t tag) { PutU16(frame, 5, tag); }

}  // namespace corvin

#endif  // CORVIN_BASE_FRAME_HEADER_H_
