#include "connection.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/byte_order.h"

namespace corvin::dotld {

Connection::Connection(Tree& tree, const ServerConfig& config, Introspector& introspector, int in_fd,
                       int out_fd, bool is_socket)
    : config_(config),
      stream_(in_fd, out_fd, is_socket, config.reply_backlog_limit),
      session_(std::make_unique<Session>(tree, config, introspector)) {}

Connection::~Connection() = default;

void Connection::Serve() {
  stream_.Serve([this] { return ReadRequests(); });
  session_.reset();
  stream_.Close();
  finished_ = true;
}

void Connection::Stop() { stream_.Stop(); }

// Reads n bytes, waiting at most frame_stall for each next piece: kEnd when
// the stream ends or fails, kStalled when the client stops sending.
Connection::ReadResult Connection::ReadWithin(uint8_t* buf, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    pollfd p{stream_.in_fd(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(config_.frame_stall.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadResult::kEnd;
    if (r == 0) return ReadResult::kStalled;
    ssize_t put = ::read(stream_.in_fd(), buf + *got, n - *got);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return ReadResult::kEnd;
    *got += static_cast<size_t>(put);
  }
  return ReadResult::kOk;
}

bool Connection::ReadRequests() {
  uint8_t head[4];
  while (true) {
    // Between frames the client may stay silent as long as it likes.
    if (!servers::ReadFull(stream_.in_fd(), head, sizeof head)) return false;
    const uint32_t size = GetU32(head, 0);
    const uint32_t limit = session_->FrameLimit();
    if (size < kHeaderSize || size > limit) {
      // The stream has lost its place: answer on the frame's own tag when
      // its header arrives promptly, and close.
      uint8_t rest[3] = {0, 0xFF, 0xFF};
      size_t got = 0;
      (void)ReadWithin(rest, sizeof rest, &got);
      const uint16_t tag = got == 3 ? GetU16(rest, 1) : kNoTag;
      const uint8_t type = got >= 1 ? rest[0] : 0;
      const DecodeCode code = size < kHeaderSize ? DecodeCode::kFrameSizeUnderflow : DecodeCode::kFrameSizeOverCap;
      stream_.Enqueue(session_->FrameRejected(code, tag, type, fmt::format("frame size {} is outside {}..{}", size, kHeaderSize, limit)));
      return true;
    }
    frame_.resize(size);
    std::memcpy(frame_.data(), head, sizeof head);
    size_t got = 0;
    switch (ReadWithin(frame_.data() + sizeof head, size - sizeof head, &got)) {
      case ReadResult::kOk:
        break;
      case ReadResult::kEnd:
        return false;  // cut short by the end of the stream: nobody to answer
      case ReadResult::kStalled: {
        const size_t have = sizeof head + got;
        const uint16_t tag = have >= kHeaderSize ? GetU16(frame_, 5) : kNoTag;
        const uint8_t type = have >= 5 ? frame_[4] : 0;
        stream_.Enqueue(session_->FrameRejected(DecodeCode::kFrameSizeLies, tag, type,
                                        fmt::format("frame size {} but only {} bytes came", size, have)));
        return true;
      }
    }
    if (!stream_.Enqueue(session_->Handle(frame_))) return false;
  }
}

}  // namespace corvin::dotld
