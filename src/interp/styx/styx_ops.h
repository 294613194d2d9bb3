// The request operations of the styx track: one per 9P2000 request. Each
// reads its arguments, builds the request, exchanges it on the session's
// connection and turns the reply into a result map; an Rerror becomes the
// step's error text, a broken exchange or a malformed reply an error.
#ifndef CORVIN_INTERP_STYX_STYX_OPS_H_
#define CORVIN_INTERP_STYX_STYX_OPS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hex.h"
#include "base/value.h"
#include "interp/styx/styx_session.h"
#include "wire/styx/styx_stat.h"

namespace corvin {

// The program's styx table: the thirteen requests here and the frame-level
// operations of frame_ops.h, flood.h and write_storm.h. Each call builds a
// new table; the program builds one at start-up and hands it to its runs.
StyxOpTable StyxOperations();

// One reply: the whole frame, and the ename when it is an Rerror. A
// well-formed Rerror with an empty ename comes back with an empty ename and
// so fails the caller's parser as a reply of the wrong type.
struct StyxReply {
  Bytes frame;
  std::string ename;
};

// Reads one reply frame on the session's connection by the session's
// request deadline. A reply that does not arrive in time is
// "no reply within <timeout> — the server did not answer this request
// (...): i/o timeout".
Result<Bytes> awaitReply(StyxSession& s);

// Writes the request in one write and reads one reply frame (awaitReply);
// records the reply's type on the session. "write: %w", "read: %w",
// "Rerror parse: %w".
Result<StyxReply> roundTrip(StyxSession& s, std::span<const uint8_t> frame);

// Where an attach lands when a scratch directory is in use.
struct ScratchAttach {
  uint32_t fid = 0;  // the server fid now naming the scratch directory: the attach fid
  StyxQid qid;
  std::string ename;  // set when the server refused; fid and qid are then unset
};

// Moves the attached fid into dir, creating dir when a walk to it is
// refused: walks a helper fid into dir, clunks the attached fid and clones
// the helper onto its number, then clunks the helper. Afterwards the attach
// fid names dir, unopened, as it named the root. Refusals come back as ename
// ("scratch-dir clone-root: %s", "scratch-dir create %q: %s", "scratch-dir
// walk %q: %s", "scratch-dir move to the attach fid: %s"); transport
// failures and malformed replies as errors.
Result<ScratchAttach> redirectIntoScratchDir(StyxSession& s, uint32_t attach_fid,
                                             std::string_view dir);

// {"type", "version", "path"}; the path keeps its bit pattern.
Object styxQidToMap(const StyxQid& q);
// The stat keys of a tstat result, "mode_str" included.
Object styxStatToMap(const StyxStat& st);

}  // namespace corvin

#endif  // CORVIN_INTERP_STYX_STYX_OPS_H_
