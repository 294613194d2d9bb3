// Little-endian integer access for 9P frames. Readers take the offset the
// caller has already checked against the span's length; they never check
// again, so every parser does its length test first and reads second.
#ifndef CORVIN_BASE_BYTE_ORDER_H_
#define CORVIN_BASE_BYTE_ORDER_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "base/hex.h"

namespace corvin {

inline uint16_t GetU16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}

inline uint32_t GetU32(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
         static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

inline uint64_t GetU64(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint64_t>(GetU32(b, off)) | static_cast<uint64_t>(GetU32(b, off + 4)) << 32;
}

inline void AppendU8(Bytes* out, uint8_t v) { out->push_back(v); }

inline void AppendU16(Bytes* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

inline void AppendU32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void AppendU64(Bytes* out, uint64_t v) {
  for (int i = 0; i < 8; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void AppendBytes(Bytes* out, std::span<const uint8_t> b) {
  out->insert(out->end(), b.begin(), b.end());
}

// A 9P string: len[2] and the bytes. A text longer than 65535 bytes gets the
// low 16 bits of its length while every byte is still copied; keeping within
// the limit is the caller's business.
inline void AppendString(Bytes* out, std::string_view s) {
  AppendU16(out, static_cast<uint16_t>(s.size()));
  out->insert(out->end(), s.begin(), s.end());
}

// Writers into bytes the caller has already sized; like the readers they
// do not check the offset.
inline void PutU16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}

inline void PutU32(std::span<uint8_t> b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutU64(std::span<uint8_t> b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutU32(Bytes* out, size_t off, uint32_t v) { PutU32(std::span<uint8_t>(*out), off, v); }

}  // namespace corvin

#endif  // CORVIN_BASE_BYTE_ORDER_H_
