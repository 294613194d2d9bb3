// Test support: a Connection over a socket descriptor, with or without the
// read-deadline capability (the client takes a different path for each),
// and a loopback TCP dial. Close shuts the socket down so that a blocked
// Read returns at once; the descriptor is released on destruction.
#ifndef CORVIN_P9_TESTING_SOCKET_CONN_H_
#define CORVIN_P9_TESTING_SOCKET_CONN_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "base/connection.h"

namespace corvin::p9::testing {

class SocketConn : public Connection {
 public:
  SocketConn(int fd, bool deadlines) : fd_(fd), deadlines_(deadlines) {}
  ~SocketConn() override { ::close(fd_); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_.load()) return Fail(Error::FromErrno("read", EBADF));
    for (;;) {
      int64_t d = deadline_ns_.load();
      if (deadlines_ && d != 0) {
        int64_t left = d - Clock::now().time_since_epoch().count();
        if (left <= 0) return Fail(Error::Timeout());
        pollfd p{fd_, POLLIN, 0};
        int ms = static_cast<int>((left + 999'999) / 1'000'000);
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue;  // re-check the clock
      }
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(Error::Eof());
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", errno));
    }
  }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno("write", errno));
      }
      done += static_cast<size_t>(n);
    }
    return data.size();
  }

  Status Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  bool HasReadDeadline() const override { return deadlines_; }
  Status SetReadDeadline(std::optional<Clock::time_point> d) override {
    deadline_ns_.store(d ? d->time_since_epoch().count() : 0);
    return {};
  }

 private:
  int fd_;
  bool deadlines_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_ns_{0};
};

// A TCP connection to 127.0.0.1:port with Nagle off.
inline Result<std::shared_ptr<SocketConn>> DialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno("socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno("connect", e));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_shared<SocketConn>(fd, true);
}

}  // namespace corvin::p9::testing

#endif  // CORVIN_P9_TESTING_SOCKET_CONN_H_
