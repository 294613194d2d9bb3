#include "connection.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/byte_order.h"

namespace corvin::styxd {
namespace {

// Reads exactly n bytes, giving up when they do not arrive within timeout.
bool ReadFullWithin(int fd, uint8_t* buf, size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t done = 0;
  while (done < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::read(fd, buf + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

Connection::Connection(Tree& tree, const ServerConfig& config, int in_fd, int out_fd, bool is_socket)
    : stream_(in_fd, out_fd, is_socket,
              config.breaks.Has(Break::kHalfDuplex) ? size_t{64} << 10 : config.reply_backlog_limit),
      session_(std::make_unique<Session>(tree, config)) {}

Connection::~Connection() = default;

void Connection::Serve() {
  stream_.Serve([this] { return ReadRequests(); });
  session_.reset();  // every fid is clunked
  stream_.Close();
  finished_ = true;
}

void Connection::Stop() { stream_.Stop(); }

bool Connection::ReadRequests() {
  uint8_t head[4];
  while (true) {
    if (!servers::ReadFull(stream_.in_fd(), head, sizeof head)) return false;  // the client is gone
    const uint32_t size = GetU32(head, 0);
    if (size < kHeaderSize) {
      stream_.Enqueue(session_->FrameSizeError(
          kNoTag, fmt::format("frame size {} is below the 7-byte minimum (size[4] type[1] tag[2])", size)));
      return true;
    }
    const uint32_t limit = session_->FrameLimit();
    if (size > limit) {
      // The body cannot be taken in, so the stream loses its place: answer
      // (on the frame's own tag when it arrives promptly) and close.
      uint8_t rest[3];
      uint16_t tag = kNoTag;
      if (ReadFullWithin(stream_.in_fd(), rest, sizeof rest, std::chrono::milliseconds(500))) {
        tag = static_cast<uint16_t>(rest[1] | rest[2] << 8);
      }
      stream_.Enqueue(session_->FrameSizeError(tag, fmt::format("frame size {} exceeds the msize {}", size, limit)));
      return true;
    }
    frame_.resize(size);  // reused: its capacity grows to the largest frame seen
    std::memcpy(frame_.data(), head, sizeof head);
    // A frame cut short by the end of the stream is abandoned unanswered.
    if (!servers::ReadFull(stream_.in_fd(), frame_.data() + sizeof head, size - sizeof head)) return false;
    Bytes reply = session_->Handle(frame_);
    if (reply.empty()) continue;  // a break that swallows the frame
    if (!stream_.Enqueue(std::move(reply))) return false;
  }
}

}  // namespace corvin::styxd
