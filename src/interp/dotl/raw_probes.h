// The raw-frame operations of the dotl track: "version", "send_raw_frame"
// and "send_message". They bypass the 9P2000.L client and speak raw bytes
// over a connection of their own from the session's Dialer, so the test's
// client connection is never disturbed; that connection is closed, and its
// reader thread joined, before the operation returns, whatever happened.
//
// A probe's reply is awaited for at most kProbeReplyWait and classified:
//   "close"    the stream ended before any byte of a reply
//   "hang"     the wait ran out ("deadline exceeded") or the read timed out
//   "crash"    any other read failure (reset, a frame cut off part-way)
//   "corrupt"  fewer than 7 bytes (a size header outside 7..64 MiB keeps
//              only its 4 bytes)
//   "rlerror"  type byte 7
//   "accept"   any other frame
// A forbidden outcome fails the step with
// "wire-robustness violation: observed=%s expected=%s\n  request hex: %s\n
//  reply hex: %x" (first 64 reply bytes, then " (truncated; %d total)").
//
// "version" waits for its reply for kProbeReplyWait as well rather than
// without limit, so a silent server cannot hold the run.
//
// Thread rules: one reader thread per wait, joined when the probe's
// connection is closed; nothing is left running on the session.
#ifndef CORVIN_INTERP_DOTL_RAW_PROBES_H_
#define CORVIN_INTERP_DOTL_RAW_PROBES_H_

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/connection.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/value.h"
#include "interp/dotl/dotl_session.h"

namespace corvin::dotl {

inline constexpr Duration kProbeReplyWait = std::chrono::seconds(2);

// One frame to send and how reports name it: the fixture's hex text, or
// "message[<hex>]" for a frame given as a message object.
struct hexFrame {
  std::string hex;
  Bytes bytes;
};

// A hex string (one frame) or a non-empty list of hex strings and
// {"message": {...}} objects.
Result<std::vector<hexFrame>> hexFramesArg(const Object& args, std::string_view key);

// What one wait for a reply brought.
struct readResult {
  Bytes data;
  bool closed = false;  // the stream ended before the first byte
  std::optional<Error> err;
};

// Reads one reply frame (only the size header when it is outside 7..64 MiB).
readResult readOnce(Connection& conn);

std::string classifyOutcome(const readResult& r);

// Unknown expected texts fail with "unknown expected outcome %q".
Status verifyOutcome(std::string_view observed, std::string_view expected,
                     std::string_view requestHex, std::span<const uint8_t> reply);

// A probe's own connection. The destructor closes it and joins every
// reader it started.
class RawTransport {
 public:
  explicit RawTransport(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~RawTransport();
  RawTransport(const RawTransport&) = delete;
  RawTransport& operator=(const RawTransport&) = delete;

  Status WriteRaw(std::span<const uint8_t> bytes);
  // readOnce on a thread of its own, waited for at most `timeout`; after
  // that: no data, not closed, "deadline exceeded" (a timeout).
  readResult ReadReplyOrClose(Duration timeout);

 private:
  std::unique_ptr<Connection> conn_;
  std::vector<std::thread> readers_;
};

Result<OpResult> opVersion(Session& s, const Object& args);
Result<OpResult> opSendRawFrame(Session& s, const Object& args);
Result<OpResult> opSendMessage(Session& s, const Object& args);

}  // namespace corvin::dotl

#endif  // CORVIN_INTERP_DOTL_RAW_PROBES_H_
