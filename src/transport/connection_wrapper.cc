/*
 * Forwards calls to the real connection and passes the bytes that really moved to extract, which
 * collects them per direction and logs each frame once it is whole.
 */
#include "transport/connection_wrapper.h"

#include "base/frame_header.h"

namespace corvin {

ConnectionWrapper::ConnectionWrapper(std::unique_ptr<Connection> rwc, ProtocolLogger* logger)
    : rwc_(std::move(rwc)), logger_(logger) {}

Result<size_t> ConnectionWrapper::Read(std::span<uint8_t> buf) {
  auto n = rwc_->Read(buf);
  // Only the first *n bytes count: after a short transfer the rest comes with a later call and
  // would otherwise be logged twice.
  if (n && *n > 0) extract(read_, buf.first(*n), true);
  return n;
}

Result<size_t> ConnectionWrapper::Write(std::span<const uint8_t> data) {
  auto n = rwc_->Write(data);
  if (n && *n > 0) extract(write_, data.first(*n), false);
  return n;
}

Status ConnectionWrapper::Close() { return rwc_->Close(); }

bool ConnectionWrapper::HasReadDeadline() const { return rwc_->HasReadDeadline(); }

Status ConnectionWrapper::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  if (!rwc_->HasReadDeadline()) return {};
  return rwc_->SetReadDeadline(deadline);
}

void ConnectionWrapper::extract(direction& d, std::span<const uint8_t> bytes, bool incoming) {
  if (!logging_ || logger_ == nullptr || d.stuck) return;
  d.buf.insert(d.buf.end(), bytes.begin(), bytes.end());
  size_t off = 0;
  while (d.buf.size() - off >= kFrameHeaderSize) {
    const std::span<const uint8_t> rest = std::span(d.buf).subspan(off);
    // The loop condition guarantees a full header here. The size includes the header itself.
    const uint32_t size = ReadFrameHeader(rest)->size;
    if (size < kFrameHeaderSize) {
      d.stuck = true;
      d.buf.clear();
      return;
    }
    // The frame is incomplete; its bytes stay for the next call.
    if (size > rest.size()) break;
    std::span<const uint8_t> frame = rest.first(size);
    if (incoming) {
      logger_->LogIncoming(frame);
    } else {
      logger_->LogOutgoing(frame);
    }
    off += size;
  }
  // Erased once, after the loop, because the logged frames are views into this buffer. A 19-byte
  // frame followed by 4 bytes of the next leaves those 4.
  d.buf.erase(d.buf.begin(), d.buf.begin() + static_cast<std::ptrdiff_t>(off));
}

}  // namespace corvin
