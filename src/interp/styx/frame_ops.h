// The styx operations that work below one request and one reply: hand-made
// frames on a fresh connection or on the test's own, a pipelined batch whose
// replies are matched by tag, and the two clock operations. flood.h and
// write_storm.h hold the load probes.
//
// send_raw_frame and send_session_frame report a reply, a close, or silence
// (no reply within kRawReplyWait). On a connection without read deadlines
// the wait runs beside the read, and silence closes the connection to end
// that read: later steps of the test then fail on it.
#ifndef CORVIN_INTERP_STYX_FRAME_OPS_H_
#define CORVIN_INTERP_STYX_FRAME_OPS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "base/connection.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/value.h"
#include "interp/step_loop.h"
#include "interp/styx/styx_session.h"

namespace corvin {

// How long a hand-made frame's reply is waited for, where the connection
// can bound a read.
inline constexpr std::chrono::seconds kRawReplyWait{2};

// {"type", "type_name", "tag", "ename"} of one reply; -1, "", -1, "" for a
// frame too short to carry a header.
Object summarizeStyxReply(std::span<const uint8_t> frame);

// What one probe read came to: a frame, the stream ending or breaking before
// one was whole (closed), or nothing at all within the wait (silent). A real
// client would wait for ever on a silent server, so fixtures must be able to
// tell silence from a close.
struct probeReply {
  enum How { kFrame, kClosed, kSilent };
  std::optional<Bytes> frame;  // set exactly for kFrame
  How how = kClosed;
};

// A read's result as a probeReply: a timeout is silence, any other failure
// a close.
probeReply classifyProbeRead(Result<Bytes> read);

// {"type", "tag", "ename", "closed", "silent"}: a reply's fields with closed
// and silent false; with no frame, type null, tag -1, ename "", and closed
// or silent true as the read ended.
Object rawReplyMap(const probeReply& reply);

// Sets a read deadline d from now when the connection supports one.
void armReadDeadline(Connection& conn, Clock::duration d);
// Removes it again, where there is one to remove.
void clearReadDeadline(Connection& conn);

Result<OpResult> opSendRawFrame(StyxSession& s, const Object& args);
Result<OpResult> opSendSessionFrame(StyxSession& s, const Object& args);
Result<OpResult> opSendSessionFrames(StyxSession& s, const Object& args);
Result<OpResult> opSleep(StyxSession& s, const Object& args);
Result<OpResult> opNow(StyxSession& s, const Object& args);

}  // namespace corvin

#endif  // CORVIN_INTERP_STYX_FRAME_OPS_H_
