// Test support for the bundled servers: frames built byte by byte, a view
// of a reply's fields, and a client that sends frames over a descriptor
// and reads raw replies. It knows the framing both dialects share
// (size[4] type[1] tag[2] body) and nothing of either message table, and
// is independent of the servers' own encoders, so a mistake there cannot
// hide itself. Each server's test_client.h adds its dialect's requests and
// its error reply on top. A client belongs to one thread.
#ifndef CORVIN_SERVERS_SHARED_TEST_FRAMES_H_
#define CORVIN_SERVERS_SHARED_TEST_FRAMES_H_

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvin::servers::testing {

using Bytes = std::vector<uint8_t>;

class Body {
 public:
  Body& U8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Body& U16(uint16_t v) { return Le(v, 2); }
  Body& U32(uint32_t v) { return Le(v, 4); }
  Body& U64(uint64_t v) { return Le(v, 8); }
  Body& Str(const std::string& s) {
    U16(static_cast<uint16_t>(s.size()));
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Body& Raw(const Bytes& bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const Bytes& bytes() const { return b_; }

 private:
  Body& Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes b_;
};

inline Bytes Frame(uint8_t type, uint16_t tag, const Body& body) {
  Body f;
  f.U32(static_cast<uint32_t>(7 + body.bytes().size())).U8(type).U16(tag).Raw(body.bytes());
  return f.bytes();
}

// One reply as it came; a type of 0 means none came.
struct FrameView {
  uint8_t type = 0;
  uint16_t tag = 0;
  Bytes body;  // after the tag

  uint64_t Le(size_t at, int n) const {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{body.at(at + i)} << (8 * i);
    return v;
  }
  uint32_t u32(size_t at) const { return static_cast<uint32_t>(Le(at, 4)); }
  uint64_t u64(size_t at) const { return Le(at, 8); }
  std::string string_at(size_t at) const {
    size_t n = Le(at, 2);
    return std::string(body.begin() + at + 2, body.begin() + at + 2 + n);
  }
  // Rread: count[4] data.
  std::string read_data() const { return std::string(body.begin() + 4, body.begin() + 4 + u32(0)); }
};

// Reply is the dialect's FrameView (adding how it spells an error).
template <typename Reply>
class FrameClient {
 public:
  explicit FrameClient(int fd) : fd_(fd) {}
  ~FrameClient() { Close(); }
  FrameClient(FrameClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FrameClient& operator=(FrameClient&&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  bool Send(const Bytes& frame) {
    size_t done = 0;
    while (done < frame.size()) {
      ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // One reply, or nothing when the stream ends, the time runs out or the
  // size is one no test reply can have.
  std::optional<Reply> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t head[4];
    if (!RecvFull(head, sizeof head, deadline)) return std::nullopt;
    const uint32_t size = head[0] | head[1] << 8 | head[2] << 16 | uint32_t{head[3]} << 24;
    if (size < 7 || size > (64u << 20) + 64) return std::nullopt;
    uint8_t type_tag[3];
    if (!RecvFull(type_tag, sizeof type_tag, deadline)) return std::nullopt;
    Reply r;
    r.type = type_tag[0];
    r.tag = static_cast<uint16_t>(type_tag[1] | type_tag[2] << 8);
    r.body.resize(size - 7);
    if (!RecvFull(r.body.data(), r.body.size(), deadline)) return std::nullopt;
    return r;
  }

  // The reply to frame, or an empty Reply (type 0) when none came.
  Reply Rpc(const Bytes& frame) {
    if (!Send(frame)) return Reply{};
    return Recv().value_or(Reply{});
  }

  // True when the server closed the stream cleanly: end of file before any
  // byte.
  bool Closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) { return ReadOne(timeout) == 0; }

  // True when the server's end is gone: end of file or a reset.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) { return ReadOne(timeout) <= 0; }

 private:
  // 1 when a byte came, 0 at end of file, -1 on an error, 2 on timeout.
  int ReadOne(std::chrono::milliseconds timeout) {
    uint8_t b;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 2;
    ssize_t n = ::read(fd_, &b, 1);
    return n > 0 ? 1 : static_cast<int>(n);
  }

  bool RecvFull(uint8_t* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    while (done < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      ssize_t got = ::read(fd_, buf + done, n - done);  // sockets and pipes alike
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  int fd_;
};

}  // namespace corvin::servers::testing

#endif  // CORVIN_SERVERS_SHARED_TEST_FRAMES_H_
