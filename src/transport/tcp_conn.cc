/*
 * Opens TCP connections and wraps the connected socket as a Connection. dialTCP splits the
 * address, looks the name up and tries the results in turn under one shared deadline; the first
 * socket that connects passes to a tcpConn, which owns it from then on. Sockets are non-blocking,
 * so connects, reads and writes wait in poll and loop until they have a result. Close may come
 * from another thread: it sets closed_ and shuts the socket down, and the read and write loops
 * check that flag to tell a local close from other endings.
 */
#include "transport/tcp_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

namespace corvin {

namespace {

// Milliseconds for poll(): -1 without a deadline, rounded up so a wake-up
// never comes before the deadline.
int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  // poll takes a negative timeout as no limit, so a passed deadline must become 0.
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap, about 11.5 days, keeps the value inside int; waking early is fine because callers
  // check the clock and poll again.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

std::string sockaddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  return "?";
}

// Gives "?" when the system cannot tell the address, for example because the peer has already
// gone.
std::string endpointText(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "?";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// Shutdown in Close wakes a blocked reader or writer; the descriptor itself
// is released only when the object goes, so no other thread can ever find
// its number reused by an unrelated file.
class tcpConn : public Connection {
 public:
  // Takes over fd. The name is built now because the peer's address can no longer be asked for
  // once the connection has ended.
  explicit tcpConn(int fd)
      : fd_(fd), name_(fmt::format("tcp {}->{}", endpointText(fd, false), endpointText(fd, true))) {}
  ~tcpConn() override { ::close(fd_); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // recv with no room returns 0, which would be taken for end of stream below.
    if (buf.empty()) return 0;
    for (;;) {
      if (closed_.load()) return Fail(closedError("read"));
      // Copied afresh on each round, so the lock is not held during poll. A poll already waiting
      // keeps the timeout it started with, so set the deadline before the Read it should bound.
      std::optional<Clock::time_point> deadline;
      {
        std::lock_guard lock(mu_);
        deadline = deadline_;
      }
      if (deadline && Clock::now() >= *deadline) return Fail(Error::Timeout().Wrap("read " + name_));
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, pollTimeout(deadline));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno("read " + name_, errno));
      }
      if (rc == 0) continue;  // the deadline check above decides
      // Readiness is a hint: another reader may have taken the bytes, in which case this gives
      // EAGAIN and the loop polls again.
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        // The shutdown in Close also makes recv return 0, so the flag separates that from the
        // peer's end of stream.
        if (closed_.load()) return Fail(closedError("read"));
        return Fail(Error::Eof());
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + name_, errno));
    }
  }

  // Returns once all of data is sent or on an error. With 10 bytes and a send that takes 4, the
  // next round sends the 6 from offset 4. An error does not tell how much went out.
  Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return Fail(closedError("write"));
      // MSG_NOSIGNAL turns a write to a gone peer into EPIPE instead of a SIGPIPE, which by
      // default ends the process.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        // No time limit applies to writes; Close ends this wait, since shutdown wakes poll and the
        // loop then sees closed_.
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno("write " + name_, errno));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + name_, errno));
    }
    return data.size();
  }

  Status Close() override {
    if (closed_.exchange(true)) return Fail(closedError("close"));
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  bool HasReadDeadline() const override { return true; }

  Status SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
    return {};
  }

 private:
  Error closedError(std::string_view op) const {
    return Error(fmt::format("{} {}: use of closed network connection", op, name_));
  }

  const int fd_;
  const std::string name_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> deadline_;
};

// Splits "host:port" and "[v6]:port" the way addresses are written on a
// command line.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return Fail(fmt::format("dial tcp: address {}: {}", hostport, why));
  };
  // The last colon divides the parts: "[::1]:564" gives "[::1]" and "564". An unbracketed "::1:9"
  // leaves "::1", whose colons are refused below.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host = hostport.substr(0, colon);
  std::string_view port = hostport.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return addrErr("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return addrErr("too many colons in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

// One connect attempt, bounded by `deadline`. On success the socket is
// returned still non-blocking, which is how tcpConn uses it.
Result<int> connectOne(const addrinfo* ai, std::optional<Clock::time_point> deadline) {
  std::string what = "dial tcp " + sockaddrText(ai->ai_addr);
  // Non-blocking makes connect return with EINPROGRESS instead of waiting, so that poll can bound
  // the wait by the deadline.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Fail(Error::FromErrno(what + ": socket", errno));
  auto failWith = [&](Error e) -> Result<int> {
    ::close(fd);
    return Fail(std::move(e));
  };
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return failWith(Error::FromErrno(what + ": connect", errno));
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, pollTimeout(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return failWith(Error::FromErrno(what + ": connect", errno));
      if (rc == 0) {
        if (deadline && Clock::now() >= *deadline) return failWith(Error::Timeout().Wrap(what));
        continue;
      }
      break;
    }
    // Writable means the attempt has ended, not that it worked; SO_ERROR holds the outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return failWith(Error::FromErrno(what + ": connect", err));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Result<DialResult> dialTCP(Duration timeout, std::string_view hostport) {
  std::optional<Clock::time_point> deadline;
  // Fixed before the lookup, so time spent there and on earlier addresses shortens what later
  // attempts get.
  if (timeout > Duration::zero()) deadline = DeadlineAfter(timeout);

  auto hp = splitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  auto& [host, port] = *hp;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    if (gai == EAI_SYSTEM) return Fail(Error::FromErrno(fmt::format("dial tcp: lookup {}", host), errno));
    if (gai == EAI_SERVICE) return Fail(fmt::format("dial tcp: address {}: unknown port", hostport));
    if (gai == EAI_NONAME) return Fail(fmt::format("dial tcp: lookup {}: no such host", host));
    std::string why = gai_strerror(gai);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
    return Fail(fmt::format("dial tcp: lookup {}: {}", host, why));
  }

  // Every address the name resolves to gets a try; the first failure is the
  // one reported, as it names the address people expect.
  std::optional<Error> first;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(ai, deadline);
    if (fd) {
      ::freeaddrinfo(list);
      DialResult r;
      r.conn = std::make_unique<tcpConn>(*fd);
      r.release = []() -> Status { return {}; };
      return r;
    }
    if (!first) first = fd.error();
    // With the shared deadline gone, further addresses would have no time left. The error returned
    // is still the first one, perhaps an earlier refusal.
    if (fd.error().IsTimeout()) break;
  }
  ::freeaddrinfo(list);
  if (!first) return Fail(fmt::format("dial tcp: lookup {}: no addresses", hostport));
  return Fail(*first);
}

}  // namespace corvin
