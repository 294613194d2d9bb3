/*
 * Splits a byte span into the 7-byte header fields and the body, recording mismatches in Errors
 * instead of failing. The fields are filled even when the size is wrong, so a caller must check
 * Valid() before relying on them.
 */
#include "diag/frame.h"

#include <fmt/format.h>

#include "base/frame_header.h"

namespace corvin {

Frame ParseFrame(std::span<const uint8_t> bytes) {
  Frame f;
  f.Raw.assign(bytes.begin(), bytes.end());
  const size_t n = bytes.size();
  const std::optional<FrameHeader> h = ReadFrameHeader(bytes);
  if (!h) {
    f.Errors.push_back(fmt::format("Frame too short: {} bytes, minimum header is 7", n));
    return f;
  }
  f.Size = h->size;
  f.Type = h->type;
  f.Tag = h->tag;
  if (f.Size < 7) f.Errors.push_back(fmt::format("Invalid size field: {} (minimum is 7)", f.Size));
  if (n < f.Size) {
    // Size is above 7 here, since n is at least 7.
    f.Body.assign(bytes.begin() + 7, bytes.end());
    f.Errors.push_back(fmt::format("Body truncated: expected {} bytes, got {}", f.Size - 7, n - 7));
  } else if (f.Size > 7) {
    // Bytes beyond the declared size stay in Raw only and are not an error: 20 bytes with size 11
    // give a body of 4.
    f.Body.assign(bytes.begin() + 7, bytes.begin() + f.Size);
  }
  return f;
}

}  // namespace corvin
