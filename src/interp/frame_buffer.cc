#include "interp/frame_buffer.h"

#include <algorithm>

#include "wire/frame_reader.h"
#include "base/byte_order.h"

namespace corvin {

namespace {

// Grows with the bytes that actually arrive, as ReadFrame does, so a header
// that promises far more than follows costs little.
constexpr size_t kFirstChunk = 64 * 1024;

}  // namespace

Status ReadFrameInto(Connection& conn, Bytes* frame) {
  frame->resize(4);
  if (auto s = ReadFull(conn, *frame); !s) return Fail(s.error().Wrap("read size"));
  const uint32_t size = GetU32(*frame, 0);
  if (size < 4) return Failf("declared size {} below minimum frame size 4", size);
  if (size > kMaxFrameSize) {
    return Failf("declared size {} above maximum frame size {}", size, kMaxFrameSize);
  }
  size_t got = 4;
  while (got < size) {
    const size_t n = std::min<size_t>(size - got, std::max(kFirstChunk, got));
    frame->resize(got + n);
    if (auto s = ReadFull(conn, std::span(*frame).subspan(got, n)); !s) {
      Error e = s.error();
      if (e.kind() == Error::Kind::kEof && got > 4) e = Error::UnexpectedEof();
      return Fail(e.Wrap("read body"));
    }
    got += n;
  }
  return {};
}

}  // namespace corvin
