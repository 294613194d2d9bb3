#include "cli/process_setup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transport/stdio_conn.h"

namespace corvin {

namespace {

}  // namespace

void OpenClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open returns the lowest free number, which is fd itself.
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

namespace {

void writeAll(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

ProcessSetup::ProcessSetup() {
  OpenClosedStandardStreams();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || stopFd_ < 0) return;  // the default dispositions stay
  // Blocked here, before any other thread exists, so every thread inherits
  // the mask and the signals wait in the signalfd. Children get an empty
  // mask at spawn.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::jthread([this] {
    pollfd p[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || p[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signalFd_, &info, sizeof info) != sizeof info) continue;
      StopAllStdioChildren();
      writeAll(2, info.ssi_signo == SIGINT
                      ? "corvin: interrupted by SIGINT; the server under test was stopped\n"
                      : "corvin: interrupted by SIGTERM; the server under test was stopped\n");
      // Complete lines are already out (line-buffered); the rest of the
      // process may hold locks, so nothing else runs.
      ::_exit(2);
    }
  });
}

ProcessSetup::~ProcessSetup() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    watcher_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

}  // namespace corvin
