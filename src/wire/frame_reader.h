// Reads one size-prefixed 9P frame from a byte stream. The one frame reader
// of the system, for every dialect.
//
// Thread rules: one reader per connection at a time; the functions keep no
// state of their own.
#ifndef CORVIN_WIRE_FRAME_READER_H_
#define CORVIN_WIRE_FRAME_READER_H_

#include <cstdint>

#include "base/connection.h"
#include "base/error.h"
#include "base/hex.h"

namespace corvin {

// The largest size field ReadFrame accepts. The size field could claim up to
// 4 GiB, and a reader that believed it would let one hostile header exhaust
// memory. A frame never needs more than the negotiated msize: the fixtures
// negotiate at most 65536 and a hand-typed --msize that a real server
// accepts stays far below 64 MiB, so 64 MiB of payload plus 4 KiB of room
// for headers is generous for every honest reply and still cheap to refuse.
inline constexpr uint32_t kMaxFrameSize = (64u << 20) + 4096;

// The whole frame, size field included, exactly `size` bytes. Blocks until
// the bytes arrive or the stream fails; deadlines are the caller's. Bytes
// consumed before a failure are gone, so callers end the exchange.
Result<Bytes> ReadFrame(Connection& conn);

// The same, into *frame, whose capacity is kept from one call to the next:
// for the load probes that read thousands of replies and keep none of them.
// On failure the contents of *frame are unspecified.
Status ReadFrameInto(Connection& conn, Bytes* frame);

}  // namespace corvin

#endif  // CORVIN_WIRE_FRAME_READER_H_
