// Test support: the server end of a socketpair, scripted by the test. It
// reads request frames and writes replies built with the codec or raw
// bytes. Every read waits at most five seconds, so a broken test fails
// instead of hanging.
#ifndef CORVIN_P9_TESTING_SCRIPTED_PEER_H_
#define CORVIN_P9_TESTING_SCRIPTED_PEER_H_

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "base/byte_order.h"
#include "p9/messages.h"
#include "p9/testing/socket_conn.h"

namespace corvin::p9::testing {

struct Frame {
  uint8_t type = 0;
  uint16_t tag = 0;
  Bytes body;
};

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }

  // The next whole frame, or nullopt when none came within five seconds
  // or the client closed.
  std::optional<Frame> Read() {
    uint8_t hdr[7];
    if (!ReadN(hdr, 7)) return std::nullopt;
    uint32_t size = GetU32(std::span(hdr, 7), 0);
    if (size < 7) return std::nullopt;
    Frame f{hdr[4], GetU16(std::span(hdr, 7), 5), Bytes(size - 7)};
    if (!ReadN(f.body.data(), f.body.size())) return std::nullopt;
    return f;
  }

  // True when the client wrote nothing more within the wait.
  bool Silent(int ms = 50) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  void Raw(const Bytes& b) { (void)!::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }

  void Send(uint8_t type, uint16_t tag, const Bytes& body) {
    Bytes f;
    AppendU32(&f, static_cast<uint32_t>(7 + body.size()));
    AppendU8(&f, type);
    AppendU16(&f, tag);
    AppendBytes(&f, body);
    Raw(f);
  }

  void Reply(uint16_t tag, const Message& m) {
    Buffer b;
    m.Encode(b);
    Bytes body = std::move(b.storage());
    if (const Payloader* p = m.AsPayloader()) AppendBytes(&body, p->Payload());
    Send(m.Type(), tag, body);
  }

  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  bool ReadN(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 5000) <= 0) return false;
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  int fd_;
};

struct Pair {
  std::shared_ptr<SocketConn> conn;
  std::unique_ptr<Peer> peer;
};

inline Pair MakePair(bool deadlines = true) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  return {std::make_shared<SocketConn>(sv[0], deadlines), std::make_unique<Peer>(sv[1])};
}

}  // namespace corvin::p9::testing

#endif  // CORVIN_P9_TESTING_SCRIPTED_PEER_H_
