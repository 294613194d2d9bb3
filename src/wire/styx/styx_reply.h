// Parsers for every 9P2000 reply the styx operations consume. Each takes one
// whole frame (header included, as ReadFrame delivers it) and works in three
// steps, stopping at the first failure: minimum length, type byte, fields.
// The size field is not compared with the frame's length, and trailing bytes
// are ignored except where Rstat says otherwise. Their texts are what a
// server author is shown, so they are exact.
#ifndef CORVIN_WIRE_STYX_STYX_REPLY_H_
#define CORVIN_WIRE_STYX_STYX_REPLY_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "wire/styx/msg_names.h"
#include "wire/styx/styx_stat.h"
#include "wire/styx/styx_types.h"

namespace corvin {

struct StyxQidReply {  // Rattach, Rauth
  uint16_t tag = 0;
  StyxQid qid;
};

struct StyxOpenReply {  // Ropen, Rcreate
  uint16_t tag = 0;
  StyxQid qid;
  uint32_t iounit = 0;
};

struct StyxWalkReply {
  uint16_t tag = 0;
  std::vector<StyxQid> qids;
};

struct StyxReadReply {
  uint16_t tag = 0;
  Bytes data;  // a copy of the count bytes
};

struct StyxWriteReply {
  uint16_t tag = 0;
  uint32_t count = 0;
};

struct StyxStatReply {
  uint16_t tag = 0;
  StyxStat stat;
};

Result<StyxQidReply> ParseStyxRattach(std::span<const uint8_t> f);
Result<StyxQidReply> ParseStyxRauth(std::span<const uint8_t> f);
Result<uint16_t> ParseStyxRflush(std::span<const uint8_t> f);
Result<StyxWalkReply> ParseStyxRwalk(std::span<const uint8_t> f);
Result<StyxOpenReply> ParseStyxRopen(std::span<const uint8_t> f);
Result<StyxOpenReply> ParseStyxRcreate(std::span<const uint8_t> f);
Result<StyxReadReply> ParseStyxRread(std::span<const uint8_t> f);
Result<StyxWriteReply> ParseStyxRwrite(std::span<const uint8_t> f);
Result<uint16_t> ParseStyxRclunk(std::span<const uint8_t> f);
Result<uint16_t> ParseStyxRremove(std::span<const uint8_t> f);
Result<StyxStatReply> ParseStyxRstat(std::span<const uint8_t> f);
Result<uint16_t> ParseStyxRwstat(std::span<const uint8_t> f);
// The ename.
Result<std::string> ParseStyxRerror(std::span<const uint8_t> f);

// "<wanted>: reply type byte = <got> (<name>), want <wanted> (<name>)", plus
// the reminder that Rerror is always possible unless Rerror was wanted.
Error styxReplyTypeError(uint8_t wanted, uint8_t received);

}  // namespace corvin

#endif  // CORVIN_WIRE_STYX_STYX_REPLY_H_
