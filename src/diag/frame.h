// The outer shape of one 9P frame: the 7-byte header and whether the byte
// count agrees with the size field. The body is not parsed and any type
// byte is accepted.
#ifndef CORVIN_DIAG_FRAME_H_
#define CORVIN_DIAG_FRAME_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/hex.h"
#include "wire/msg_type.h"

namespace corvin {

struct Frame {
  Bytes Raw;         // a private copy of every byte given
  uint32_t Size = 0; // 0 when fewer than 7 bytes were given, as are Type and Tag
  MsgType Type;
  uint16_t Tag = 0;
  Bytes Body;        // the bytes after the header that the size field covers
  std::vector<std::string> Errors;    // non-empty means invalid

  bool Valid() const { return Errors.empty(); }
};

Frame ParseFrame(std::span<const uint8_t> bytes);

}  // namespace corvin

#endif  // CORVIN_DIAG_FRAME_H_
