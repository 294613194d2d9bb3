// Names of 9P message-type bytes as printed in protocol logs, failure
// reports and frame explanations. Two numberings exist: MsgType follows
// 9P2000.L (124 is "Tflushf"), styxMsgTypeName (wire/styx/msg_names.h)
// follows plain 9P2000 (124 is "Tstat"). Unknown numbers never fail; they
// read "Unknown(n)".
#ifndef CORVIN_WIRE_MSG_TYPE_H_
#define CORVIN_WIRE_MSG_TYPE_H_

#include <cstdint>
#include <string>

#include "wire/styx/msg_names.h"  // styxMsgTypeName, the other numbering

namespace corvin {

// The message-type byte of a frame, named by the 9P2000.L numbering.
struct MsgType {
  uint8_t value = 0;

  constexpr MsgType() = default;
  constexpr MsgType(uint8_t v) : value(v) {}  // NOLINT: a type byte is a MsgType
  constexpr operator uint8_t() const { return value; }

  std::string String() const;
};

}  // namespace corvin

#endif  // CORVIN_WIRE_MSG_TYPE_H_
