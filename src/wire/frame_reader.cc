#include "wire/frame_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/byte_order.h"

namespace corvin {

namespace {

// The buffer grows as bytes arrive, doubling, rather than to the declared
// size at once: a frame that announces 64 MiB and then stops costs about
// twice what it sent, and a frame within an ordinary msize is one read.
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
      // ReadFull only knows its own chunk; the body as a whole has started.
      if (e.kind() == Error::Kind::kEof && got > 4) e = Error::UnexpectedEof();
      return Fail(e.Wrap("read body"));
    }
    got += n;
  }
  return {};
}

Result<Bytes> ReadFrame(Connection& conn) {
  Bytes frame;
  if (auto s = ReadFrameInto(conn, &frame); !s) return Fail(s.error());
  return frame;
}

}  // namespace corvin
