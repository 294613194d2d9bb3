#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/byte_order.h"

namespace corvin::dotld {
namespace {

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

}  // namespace

Connection::Connection(Tree& tree, const ServerConfig& config, Introspector& introspector, int in_fd,
                       int out_fd, bool is_socket)
    : config_(config),
      in_fd_(in_fd),
      out_fd_(out_fd),
      is_socket_(is_socket),
      session_(std::make_unique<Session>(tree, config, introspector)) {}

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
    // Closing with unread input resets the connection, which can destroy
    // the error reply before the client reads it: drop what is left first.
    if (lost_framing) DrainInput();
  }
  session_.reset();
  CloseDescriptors();
  finished_ = true;
}

void Connection::Stop() {
  std::lock_guard lock(fd_mu_);
  if (is_socket_ && in_fd_ >= 0) ::shutdown(in_fd_, SHUT_RDWR);
}

// Reads n bytes, waiting at most frame_stall for each next piece: kEnd when
// the stream ends or fails, kStalled when the client stops sending.
Connection::ReadResult Connection::ReadWithin(uint8_t* buf, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    pollfd p{in_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(config_.frame_stall.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadResult::kEnd;
    if (r == 0) return ReadResult::kStalled;
    ssize_t put = ::read(in_fd_, buf + *got, n - *got);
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
    size_t done = 0;
    while (done < sizeof head) {
      ssize_t got = ::read(in_fd_, head + done, sizeof head - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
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
      Enqueue(session_->FrameRejected(code, tag, type, fmt::format("frame size {} is outside {}..{}", size, kHeaderSize, limit)));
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
        Enqueue(session_->FrameRejected(DecodeCode::kFrameSizeLies, tag, type,
                                        fmt::format("frame size {} but only {} bytes came", size, have)));
        return true;
      }
    }
    if (!Enqueue(session_->Handle(frame_))) return false;
  }
}

bool Connection::Enqueue(Bytes reply) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return backlog_ < config_.reply_backlog_limit || write_failed_; });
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
    if (::read(in_fd_, sink, sizeof sink) <= 0) return;
  }
}

void Connection::CloseDescriptors() {
  std::lock_guard lock(fd_mu_);
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0 && out_fd_ != in_fd_) ::close(out_fd_);
  in_fd_ = out_fd_ = -1;
}

}  // namespace corvin::dotld
