/*
 * Runs a real listener on loopback in a second thread and talks to it over plain sockets, with a
 * pipe as the stop signal. The streams stay blocked after their echo, so the test can end only if
 * Run stops and joins them. A second test checks the exact texts for malformed addresses.
 */
#include "tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvin::servers {
namespace {

// Echoes one byte back, then waits until stopped: shows that each accepted
// socket reaches its own stream and that Run stops streams still serving.
class EchoOnce : public ServedStream {
 public:
  EchoOnce(int fd, std::atomic<int>* stopped) : fd_(fd), stopped_(stopped) {}
  ~EchoOnce() override { ::close(fd_); }
  // Waits for Stop even when the read fails or the peer has closed, so a connection is never
  // reaped early and both are still there at shutdown.
  void Serve() override {
    char c;
    if (::read(fd_, &c, 1) == 1) (void)::write(fd_, &c, 1);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_; });
    finished_ = true;
  }
  void Stop() override {
    {
      // Setting the flag under the mutex keeps the notification from falling between Serve's check
      // of stop_ and its sleep.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ++*stopped_;
  }
  bool finished() const override { return finished_.load(); }

 private:
  int fd_;
  std::atomic<int>* stopped_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Atomic because the listener's thread polls it without taking mu_.
  std::atomic<bool> finished_{false};
};

// Handles dotted IPv4 only, which is the form the listener reports when bound to 127.0.0.1.
int Dial(const std::string& address) {
  const size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TcpListener, ServesEachConnectionAndStopsThemAll) {
  std::atomic<int> made{0}, stopped{0};
  // Port 0 lets the kernel choose, so parallel runs do not collide; the address check below proves
  // the real port is reported.
  auto listener = TcpListener::Listen("127.0.0.1:0", [&](int fd) {
    ++made;
    return std::make_unique<EchoOnce>(fd, &stopped);
  });
  ASSERT_TRUE(listener) << listener.error().message();
  ASSERT_TRUE((*listener)->address().starts_with("127.0.0.1:"));
  EXPECT_NE((*listener)->address(), "127.0.0.1:0");

  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  std::jthread runner([&] { (*listener)->Run(stop[0]); });
  for (char c : {'a', 'b'}) {
    int fd = Dial((*listener)->address());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, &c, 1), 1);
    char back = 0;
    EXPECT_EQ(::read(fd, &back, 1), 1);
    EXPECT_EQ(back, c);
    ::close(fd);
  }
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  // Run stops its streams before it returns, so after this join both counters are final.
  runner.join();
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(stopped.load(), 2);
  ::close(stop[0]);
  ::close(stop[1]);
}

TEST(TcpListener, AddressErrors) {
  // Never called: both addresses fail while being split, before a socket exists.
  auto none = [](int) -> std::unique_ptr<ServedStream> { return nullptr; };
  const struct {
    std::string address, want;
  } cases[] = {
      {"localhost", "address \"localhost\": want host:port"},
      {"127.0.0.1:", "address \"127.0.0.1:\": missing port"},
  };
  for (const auto& c : cases) {
    auto got = TcpListener::Listen(c.address, none);
    ASSERT_FALSE(got) << c.address;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace corvin::servers
