// Cuts the bytes a writer hands over into whole 9P frames, so that each
// frame can travel as exactly one WebSocket message however the writer
// split it (header, body and payload often arrive in separate writes).
//
// Not thread-safe: the WebSocket connection guards it with its write lock.
// Errors, byte for byte:
//   "9P frame size N below 7-byte minimum"
//   "9P frame size N exceeds limit 1048576"
// The offending header stays buffered, so every later push fails the same
// way: after one malformed frame the connection can no longer write.
#ifndef CORVIN_TRANSPORT_WS_FRAMER_H_
#define CORVIN_TRANSPORT_WS_FRAMER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/hex.h"

namespace corvin {

// The largest 9P frame written through the WebSocket transport, and the
// largest message it accepts from the server.
inline constexpr size_t kWsMaxMessage = 1 << 20;

class msgFramer {
 public:
  // The complete frames found after appending `data`, in order. On error the
  // frames before the bad header are still handed back beside it.
  struct Pushed {
    std::vector<Bytes> frames;
    std::optional<Error> err;
  };
  Pushed push(std::span<const uint8_t> data);

  size_t pending() const { return buf_.size(); }

 private:
  Bytes buf_;
};

}  // namespace corvin

#endif  // CORVIN_TRANSPORT_WS_FRAMER_H_
