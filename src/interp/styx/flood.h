// flood: a burst of pipelined Treads that are not drained until all are
// sent, to see whether the server keeps reading while its replies back up
// and answers every request once the client reads again.
#ifndef CORVIN_INTERP_STYX_FLOOD_H_
#define CORVIN_INTERP_STYX_FLOOD_H_

#include <cstdint>

#include "base/error.h"
#include "base/value.h"
#include "interp/step_loop.h"
#include "interp/styx/styx_session.h"

namespace corvin {

inline constexpr int64_t kFloodMaxFrames = 60000;

// Arguments: fid (an ID), and leniently read count (20000), read_len (1024),
// write_timeout_ms (5000), drain_timeout_ms (15000). Result: "responsive",
// "wedged", "sent", "received", "phase" ("send" or "drain"). The connection
// is closed when a phase runs out of time or the sending fails.
Result<OpResult> opFlood(StyxSession& s, const Object& args);

}  // namespace corvin

#endif  // CORVIN_INTERP_STYX_FLOOD_H_
