// The client's error values, texts exact:
//   "socket error: %s"  the connection failed or the frame stream cannot be
//       trusted; the wrapped error is reachable (end of stream stays
//       findable) but what it in turn wraps is not
//   "message too large for fixed buffer: size is %d, limit is %d"
//   "unexpected message type: got %d, want %d"
//   "buffer contained no valid message"
//   "unexpected tag in response"
//   "out of tags -- messages lost?"
//   "out of FIDs -- messages lost?"
//   "bad version string"
//   "exhausted all versions to negotiate"
// A server's Rlerror is an Errno (base/linux_errno.h), never wrapped at the
// source. Send and wait failures get "send: " and "wait: " in front.
#ifndef CORVIN_P9_ERRORS_H_
#define CORVIN_P9_ERRORS_H_

#include <cstdint>

#include "base/error.h"

namespace corvin::p9 {

Error ConnError(const Error& inner);
Error ErrMessageTooLarge(uint64_t size, uint64_t limit);
Error ErrBadResponse(uint8_t got, uint8_t want);
Error ErrNoValidMessage();
Error ErrUnexpectedTag();
Error ErrOutOfTags();
Error ErrOutOfFids();
Error ErrBadVersion();
Error ErrExhaustedVersions();

}  // namespace corvin::p9

#endif  // CORVIN_P9_ERRORS_H_
