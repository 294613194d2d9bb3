// Test support: Debian's diod started as a child on an ephemeral loopback
// port, exporting a fresh temporary directory, and stopped (SIGTERM, then
// SIGKILL) and reaped on destruction. Start fails when diod is missing.
#ifndef CORVIN_P9_TESTING_DIOD_SERVER_H_
#define CORVIN_P9_TESTING_DIOD_SERVER_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "p9/testing/socket_conn.h"

namespace corvin::p9::testing {

inline constexpr const char* kDiodPath = "/usr/sbin/diod";

class DiodServer {
 public:
  DiodServer() = default;
  DiodServer(const DiodServer&) = delete;
  ~DiodServer() { Stop(); }

  // Exports a new temporary directory; the attach name is its path.
  Status Start() {
    if (::access(kDiodPath, X_OK) != 0) return Failf("{} is not installed (apt-get install diod)", kDiodPath);
    char tmpl[] = "/tmp/corvin-p9-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Fail(Error::FromErrno("mkdtemp", errno));
    dir_ = tmpl;
    auto port = FreePort();
    if (!port) return Fail(port.error());
    port_ = *port;
    std::string listen = fmt::format("127.0.0.1:{}", port_);
    pid_ = ::fork();
    if (pid_ < 0) return Fail(Error::FromErrno("fork", errno));
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);  // diod's chatter stays out of the test output
      ::dup2(devnull, 2);
      ::execl(kDiodPath, "diod", "-f", "-n", "-N", "-l", listen.c_str(), "-e", dir_.c_str(), "-L",
              "stderr", "-c", "/dev/null", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts; give up after ten seconds or when it exits.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (auto c = DialLoopback(port_)) return {};
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return Failf("diod exited before accepting (status {:#x})", st);
      }
      if (std::chrono::steady_clock::now() > deadline) return Fail("diod did not accept within 10 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int st;
      while (::waitpid(pid_, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &st, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  static Result<uint16_t> FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::FromErrno("socket", errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno("bind", e));
    }
    ::close(fd);
    return ntohs(a.sin_port);
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
};

}  // namespace corvin::p9::testing

#endif  // CORVIN_P9_TESTING_DIOD_SERVER_H_
