// Turns a JSON description of one 9P message into frame bytes, with
// malformations available field by field: wrong string lengths, raw field
// bytes, trailing bytes, a false size. Probe fixtures describe frames whose
// parts come from saved values this way instead of hard-coding hex.
//
// Two forms:
//   generic  {"type": <number>, "tag": ..., "body_raw": "<hex>"}
//   named    {"type": "Tattach", "tag", "fid", "afid", "uname"|"uname_raw",
//             "aname"|"aname_raw", "n_uname"}  (the 9P2000.L Tattach layout)
// and an optional "frame": {"trailing_raw": "<hex>", "size_override": n}.
#ifndef CORVIN_WIRE_MESSAGE_ENCODER_H_
#define CORVIN_WIRE_MESSAGE_ENCODER_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/hex.h"
#include "base/value.h"

namespace corvin {

// `message` is an object Value (numbers from JSON are doubles).
Result<Bytes> EncodeMessage(const Value& message);

// The pieces, for operations that read single fields the same way.
Result<Bytes> encodeTattach(const Value& message);
Result<Bytes> encodeGeneric(const Value& message, uint8_t type);

// A 9P string field of `message` under `key`, or its complete raw bytes
// under key + "_raw".
Result<Bytes> encodeStringField(const Value& message, std::string_view key);

struct StringField {
  std::string value;
  uint16_t len = 0;  // the length written on the wire
};
// A string, or {"value": string, "len_override": n}.
Result<StringField> unpackStringField(const Value& v, std::string_view key);

// An integer or number (truncated toward zero) reduced to its low bits, or a
// string: the symbolic name where allowed ("NOTAG", "NOFID"), else decimal or
// 0x-prefixed hex that must fit.
Result<uint16_t> resolveU16(const Value& v, bool allow_notag);
Result<uint32_t> resolveU32(const Value& v, bool allow_nofid);

// Decimal, or hex after "0x"/"0X" with at least one digit, fitting in `bits`.
// Errors: "invalid syntax", "value out of range".
Result<uint64_t> parseUint(std::string_view s, int bits);

// Applies "trailing_raw" then "size_override" to an encoded frame.
Status applyFrameOverrides(Bytes* frame, const Value& overrides);

}  // namespace corvin

#endif  // CORVIN_WIRE_MESSAGE_ENCODER_H_
