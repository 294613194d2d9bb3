// Reading frames into one buffer that is used again and again, for the load
// probes that read thousands of replies and keep none of them.
#ifndef CORVIN_INTERP_FRAME_BUFFER_H_
#define CORVIN_INTERP_FRAME_BUFFER_H_

#include "base/connection.h"
#include "base/error.h"
#include "base/hex.h"

namespace corvin {

// What ReadFrame does, with the same limits and error texts, but into
// *frame, whose capacity is kept from one call to the next. On failure the
// contents of *frame are unspecified.
Status ReadFrameInto(Connection& conn, Bytes* frame);

}  // namespace corvin

#endif  // CORVIN_INTERP_FRAME_BUFFER_H_
