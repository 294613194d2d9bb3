#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace corvin::styxd {
namespace {

// Reads exactly n bytes; false at end of stream or on error.
bool ReadFull(int fd, uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, buf + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The same, giving up when the bytes do not arrive within timeout.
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

bool WriteFull(int fd, const uint8_t* buf, size_t n, bool is_socket) {
  size_t done = 0;
  while (done < n) {
    ssize_t put = is_socket ? ::send(fd, buf + done, n - done, MSG_NOSIGNAL) : ::write(fd, buf + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

Connection::Connection(Tree& tree, const ServerConfig& config, int in_fd, int out_fd, bool is_socket)
    : tree_(tree),
      config_(config),
      in_fd_(in_fd),
      out_fd_(out_fd),
      is_socket_(is_socket),
      session_(std::make_unique<Session>(tree, config)) {}

Connection::~Connection() { CloseDescriptors(); }

void Connection::Serve() {
  std::jthread writer([this] { WriteReplies(); });
  const bool lost_framing = ReadRequests();
  {
    std::lock_guard lock(mu_);
    reading_done_ = true;
  }
  cv_.notify_all();
  writer.join();
  if (is_socket_) {
    ::shutdown(out_fd_, SHUT_WR);
    // Closing with unread input makes the kernel reset the connection,
    // which can destroy the error reply before the client reads it; let the
    // client's remaining bytes arrive and drop them first.
    if (lost_framing) DrainInput();
  }
  session_.reset();  // every fid is clunked
  CloseDescriptors();
  finished_ = true;
}

void Connection::Stop() {
  std::lock_guard lock(fd_mu_);
  if (is_socket_ && in_fd_ >= 0) ::shutdown(in_fd_, SHUT_RDWR);
}

bool Connection::ReadRequests() {
  uint8_t head[4];
  while (true) {
    if (!ReadFull(in_fd_, head, sizeof head)) return false;  // the client is gone
    const uint32_t size = Le32(head);
    if (size < kHeaderSize) {
      Enqueue(session_->FrameSizeError(
          kNoTag, fmt::format("frame size {} is below the 7-byte minimum (size[4] type[1] tag[2])", size)));
      return true;
    }
    const uint32_t limit = session_->FrameLimit();
    if (size > limit) {
      // The body cannot be taken in, so the stream loses its place: answer
      // (on the frame's own tag when it arrives promptly) and close.
      uint8_t rest[3];
      uint16_t tag = kNoTag;
      if (ReadFullWithin(in_fd_, rest, sizeof rest, std::chrono::milliseconds(500))) {
        tag = static_cast<uint16_t>(rest[1] | rest[2] << 8);
      }
      Enqueue(session_->FrameSizeError(tag, fmt::format("frame size {} exceeds the msize {}", size, limit)));
      return true;
    }
    frame_.resize(size);  // reused: its capacity grows to the largest frame seen
    std::memcpy(frame_.data(), head, sizeof head);
    // A frame cut short by the end of the stream is abandoned unanswered.
    if (!ReadFull(in_fd_, frame_.data() + sizeof head, size - sizeof head)) return false;
    if (!Enqueue(session_->Handle(frame_))) return false;
  }
}

bool Connection::Enqueue(Bytes reply) {
  const size_t limit = config_.breaks.Has(Break::kHalfDuplex) ? size_t{64} << 10 : config_.reply_backlog_limit;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return backlog_ < limit || write_failed_; });
  if (write_failed_) return false;
  backlog_ += reply.size();
  queue_.push_back(std::move(reply));
  cv_.notify_all();
  return true;
}

void Connection::WriteReplies() {
  while (true) {
    Bytes frame;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || reading_done_; });
      if (queue_.empty()) return;
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    const bool ok = WriteFull(out_fd_, frame.data(), frame.size(), is_socket_);
    {
      std::lock_guard lock(mu_);
      backlog_ -= frame.size();
      if (!ok) write_failed_ = true;
    }
    cv_.notify_all();
    if (!ok) {
      // Nobody reads the replies any more; wake the reader too.
      if (is_socket_) ::shutdown(in_fd_, SHUT_RDWR);
      return;
    }
  }
}

void Connection::DrainInput() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  uint8_t sink[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{in_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    if (::read(in_fd_, sink, sizeof sink) <= 0) return;  // the client closed too
  }
}

void Connection::CloseDescriptors() {
  std::lock_guard lock(fd_mu_);
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0 && out_fd_ != in_fd_) ::close(out_fd_);
  in_fd_ = out_fd_ = -1;
}

}  // namespace corvin::styxd
