/*
 * Builds the client's error values from fixed texts, with the numbers filled in where a text has
 * them.
 */
#include "p9/errors.h"

#include <fmt/format.h>

namespace corvin::p9 {

// Copying message, kind and code into a new Error drops the inner chain, yet a test for end of
// stream still succeeds through the wrapper.
Error ConnError(const Error& inner) {
  // Only the inner node itself stays findable, not its own causes.
  return Error(inner.message(), inner.kind(), inner.code()).Wrap("socket error");
}

Error ErrMessageTooLarge(uint64_t size, uint64_t limit) {
  return Error(fmt::format("message too large for fixed buffer: size is {}, limit is {}", size, limit));
}

Error ErrBadResponse(uint8_t got, uint8_t want) {
  // fmt prints a uint8_t as a number, not a character: "got 121, want 111".
  return Error(fmt::format("unexpected message type: got {}, want {}", got, want));
}

Error ErrNoValidMessage() { return Error("buffer contained no valid message"); }
Error ErrUnexpectedTag() { return Error("unexpected tag in response"); }
Error ErrOutOfTags() { return Error("out of tags -- messages lost?"); }
Error ErrOutOfFids() { return Error("out of FIDs -- messages lost?"); }
Error ErrBadVersion() { return Error("bad version string"); }
Error ErrExhaustedVersions() { return Error("exhausted all versions to negotiate"); }

}  // namespace corvin::p9
