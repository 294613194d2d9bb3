// write_storm: one contiguous bulk write of a large file in back-to-back
// Twrites, then a check that the server still answers and kept the bytes:
// a Tstat and a read-back of the tail.
#ifndef CORVIN_INTERP_STYX_WRITE_STORM_H_
#define CORVIN_INTERP_STYX_WRITE_STORM_H_

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/value.h"
#include "interp/step_loop.h"
#include "interp/styx/styx_session.h"

namespace corvin {

// Arguments: fid (an ID), and leniently read target_bytes (256 MiB),
// block_size (64 KiB), storm_timeout_ms (20000, one limit for both phases),
// sample_len (64 KiB). Result: "alive", "capped", "canonical_efbig",
// "errno", "bytes_written", "length", "phase" ("storm" or "liveness"). The
// connection is closed when a phase breaks or runs out of time.
Result<OpResult> opWriteStorm(StyxSession& s, const Object& args);

// Fills out with the storm's content for the file offset `offset`: the
// byte at file offset k is k modulo 256.
void FillStormBlock(uint64_t offset, std::span<uint8_t> out);

}  // namespace corvin

#endif  // CORVIN_INTERP_STYX_WRITE_STORM_H_
