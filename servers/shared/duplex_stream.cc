/*
 * Sends replies through a byte-bounded queue, so a slow receiver holds up the reader only once the
 * limit is reached. Serve runs the callback on the calling thread while WriteReplies empties the
 * queue on another; mu_ guards the queue, the byte count and both flags, and one condition
 * variable wakes both sides. Neither flag is ever reset, so a stream is good for one Serve.
 */
#include "duplex_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace corvin::servers {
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

DuplexStream::DuplexStream(int in_fd, int out_fd, bool is_socket, size_t backlog_limit)
    : in_fd_(in_fd), out_fd_(out_fd), is_socket_(is_socket), backlog_limit_(backlog_limit) {}

void DuplexStream::Serve(const std::function<bool()>& read_requests) {
  std::jthread writer([this] { WriteReplies(); });
  const bool lost_framing = read_requests();
  {
    std::lock_guard lock(mu_);
    reading_done_ = true;
  }
  cv_.notify_all();
  writer.join();
  // The writer has been joined, so shutting the sending side cannot cut off a reply still to be
  // written.
  if (is_socket_) {
    ::shutdown(out_fd_, SHUT_WR);
    if (lost_framing) DrainInput();
  }
}

bool DuplexStream::Enqueue(std::vector<uint8_t> reply) {
  std::unique_lock lock(mu_);
  // Tested before the new size is added, so one reply may overshoot: at limit 4096 with 4000 bytes
  // waiting, 1024 more make 5024. A reply larger than the limit therefore still gets through.
  cv_.wait(lock, [&] { return backlog_ < backlog_limit_ || write_failed_; });
  if (write_failed_) return false;
  backlog_ += reply.size();
  queue_.push_back(std::move(reply));
  cv_.notify_all();
  return true;
}

void DuplexStream::Stop() {
  std::lock_guard lock(fd_mu_);
  if (is_socket_ && in_fd_ >= 0) ::shutdown(in_fd_, SHUT_RDWR);
}

void DuplexStream::WriteReplies() {
  while (true) {
    std::vector<uint8_t> frame;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || reading_done_; });
      // Empty here means reading is done; replies queued before that are sent first.
      if (queue_.empty()) return;
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    const bool ok = WriteFull(out_fd_, frame.data(), frame.size(), is_socket_);
    {
      std::lock_guard lock(mu_);
      // Lowered only after the write, so the frame being sent still counts against the limit.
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

void DuplexStream::DrainInput() {
  // One deadline for the whole drain: a client that keeps sending cannot stretch it.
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

void DuplexStream::Close() {
  std::lock_guard lock(fd_mu_);
  if (in_fd_ >= 0) ::close(in_fd_);
  // A socket has one number for both; a second close could hit a descriptor opened since.
  if (out_fd_ >= 0 && out_fd_ != in_fd_) ::close(out_fd_);
  in_fd_ = out_fd_ = -1;
}

}  // namespace corvin::servers
