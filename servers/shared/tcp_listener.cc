/*
 * Turns a "host:port" string into a listening socket, then runs a poll loop that gives each
 * accepted connection its own stream and thread. Clients live in a list touched only by the thread
 * in Run or the destructor, so it needs no lock. Threads are joined in two places: Reap takes
 * those that finished, StopAll the rest.
 */
#include "tcp_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace corvin::servers {
namespace {

// Splits at the last colon, so "[::1]:564" gives "::1" and "564" once the brackets are off. An
// empty host passes; an empty port does not.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Failf("address {:?}: want host:port", address);
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return Failf("address {:?}: missing port", address);
  return std::pair{host, port};
}

std::string FormatAddress(const sockaddr_storage& sa, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (sa.ss_family == AF_INET6) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& address, StreamFactory make_stream) {
  auto parts = SplitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV admits only digits as the port, so a service name such as "http" is an error.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // A null host together with AI_PASSIVE means the wildcard address, so ":564" listens on every
  // interface.
  const char* host = parts->first.empty() ? nullptr : parts->first.c_str();
  if (int rc = ::getaddrinfo(host, parts->second.c_str(), &hints, &found); rc != 0) {
    return Failf("address {:?}: {}", address, ::gai_strerror(rc));
  }
  int fd = -1, last_errno = 0;
  // The first address that can be bound and listened on wins. errno is saved before close can
  // overwrite it, and only the last failure is reported.
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      last_errno = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return std::unexpected(Error::FromErrno(fmt::format("listen {}", address), last_errno));
  // Asks the kernel for the address, since a requested port 0 has by now become a real one.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, FormatAddress(bound, len), std::move(make_stream)));
}

TcpListener::~TcpListener() {
  StopAll();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void TcpListener::Run(int stop_fd) {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // The timeout lets Reap run even when nobody connects.
    int r = ::poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) break;
    Reap();
    if (r <= 0) continue;
    // Any event counts, so closing the pipe's write end stops the loop too. Stop is checked before
    // accepting.
    if (fds[1].revents != 0) break;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Client& c = clients_.emplace_back();
      c.stream = make_stream_(fd);
      // The thread borrows the stream that Client owns. Client declares thread after stream, so
      // destruction joins the thread before the stream is freed.
      c.thread = std::jthread([stream = c.stream.get()] { stream->Serve(); });
    }
  }
  StopAll();
}

void TcpListener::StopAll() {
  // Every stream is told to stop before the first join, so they wind down side by side. A second
  // call finds an empty list and does nothing.
  for (Client& c : clients_) c.stream->Stop();
  clients_.clear();  // joins every thread
}

void TcpListener::Reap() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->stream->finished()) {
      it->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace corvin::servers
