/*
 * Exercises dialTCP and the connection it returns against real sockets on loopback. A Listener
 * supplies the address, mustDial connects to it, and Accept yields the peer's descriptor, which
 * the connection tests drive with plain socket calls and close themselves. Covered are dial
 * errors, end of stream, read deadlines and a Close from another thread.
 */
#include "transport/tcp_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace corvin {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 with a kernel-chosen port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // bind was given port 0, so the real number has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The caller owns the descriptor returned. The kernel completes connections into the listen
  // queue, so a test can dial first and accept afterwards on the same thread.
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Returns null after recording the failure, so callers must check it. The release can run at once
// because for TCP it does nothing.
std::unique_ptr<Connection> mustDial(const std::string& address) {
  auto d = dialTCP(5s, address);
  EXPECT_TRUE(d.has_value()) << d.error().message();
  if (!d) return nullptr;
  EXPECT_TRUE(d->release().has_value());
  return std::move(d->conn);
}

TEST(TcpDial, RefusedNamesAddressAndKeepsErrno) {
  std::string address;
  {
    Listener l;  // take a port nobody listens on once it is closed
    address = l.Address();
  }
  auto d = dialTCP(5s, address);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "dial tcp " + address + ": connect: connection refused");
  EXPECT_EQ(d.error().SysErrno(), ECONNREFUSED);
}

// The first three fail while the address is split; the last gets as far as the lookup, where the
// port name is unknown. Its numeric host keeps it from depending on DNS.
TEST(TcpDial, AddressErrors) {
  struct Case {
    std::string address;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"localhost", "dial tcp: address localhost: missing port in address"},
      {"::1:9", "dial tcp: address ::1:9: too many colons in address"},
      {"[::1:9", "dial tcp: address [::1:9: missing ']' in address"},
      {"127.0.0.1:nosuchservice", "dial tcp: address 127.0.0.1:nosuchservice: unknown port"},
  };
  for (const auto& c : cases) {
    auto d = dialTCP(1s, c.address);
    ASSERT_FALSE(d.has_value()) << c.address;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

TEST(TcpConn, ReadsWritesThenEofWhenPeerCloses) {
  Listener l;
  auto conn = mustDial(l.Address());
  ASSERT_TRUE(conn);
  int peer = l.Accept();
  ASSERT_GE(peer, 0);

  const uint8_t out[] = {1, 2, 3};
  ASSERT_EQ(conn->Write(out).value_or(0), 3u);
  uint8_t got[3] = {};
  ASSERT_EQ(::recv(peer, got, 3, MSG_WAITALL), 3);
  EXPECT_EQ(got[2], 3);

  ASSERT_EQ(::send(peer, "xy", 2, 0), 2);
  ::close(peer);
  uint8_t buf[8];
  size_t total = 0;
  // Bytes sent before the peer's close still arrive first, in one read or two, so the loop adds
  // them up and keeps the failing result for the checks after it.
  Result<size_t> r;
  while ((r = conn->Read(buf)).has_value()) total += *r;
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(r.error().message(), "EOF");
  EXPECT_TRUE(r.error().IsEof());
}

TEST(TcpConn, ReadDeadlineTimesOutAndConnectionStaysUsable) {
  Listener l;
  auto conn = mustDial(l.Address());
  ASSERT_TRUE(conn);
  int peer = l.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(conn->HasReadDeadline());

  ASSERT_TRUE(conn->SetReadDeadline(Clock::now() + 100ms).has_value());
  uint8_t buf[4];
  auto r = conn->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_TRUE(r.error().message().ends_with(": i/o timeout")) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("read tcp 127.0.0.1:")) << r.error().message();

  // A deadline already passed fails at once, even with data waiting.
  ASSERT_EQ(::send(peer, "z", 1, 0), 1);
  // The deadline is checked before the socket, so the "z" stays queued for the read after the
  // deadline is cleared.
  ASSERT_TRUE(conn->SetReadDeadline(Clock::now() - 1s).has_value());
  EXPECT_TRUE(conn->Read(buf).error().IsTimeout());

  ASSERT_TRUE(conn->SetReadDeadline(std::nullopt).has_value());
  auto again = conn->Read(buf);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(buf[0], 'z');
  ::close(peer);
}

TEST(TcpConn, CloseWakesBlockedReaderAndPeerSeesEnd) {
  Listener l;
  auto conn = mustDial(l.Address());
  ASSERT_TRUE(conn);
  int peer = l.Accept();
  ASSERT_GE(peer, 0);

  // Written by the reader thread and looked at after join, which orders the two.
  std::optional<Result<size_t>> readResult;
  std::jthread reader([&] {
    uint8_t buf[4];
    readResult = conn->Read(buf);
  });
  // Gives the reader time to block in poll. If it has not started yet, it finds the connection
  // closed and returns the same error.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(conn->Close().has_value());
  reader.join();
  ASSERT_TRUE(readResult.has_value());
  ASSERT_FALSE(readResult->has_value());
  EXPECT_TRUE(readResult->error().message().ends_with("use of closed network connection"))
      << readResult->error().message();

  uint8_t b;
  EXPECT_EQ(::recv(peer, &b, 1, 0), 0);  // the peer sees end of stream
  EXPECT_FALSE(conn->Close().has_value());
  // The data must not be empty: a Write of zero bytes succeeds without looking at the closed flag.
  const uint8_t one[] = {1};
  EXPECT_FALSE(conn->Write(one).has_value());
  ::close(peer);
}

}  // namespace
}  // namespace corvin
