#include "transport/ws_conn.h"

namespace corvin {

// The WebSocket transport is not built yet; until it is, ws and wss targets
// parse but cannot be dialled.
Result<DialResult> dialWebSocket(Duration /*timeout*/, const Target& target) {
  return Fail(fmt::format("dial {}: WebSocket transport not available in this build", target.URL));
}

}  // namespace corvin
