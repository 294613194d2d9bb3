/*
 * Turns the stop signals into a readable descriptor, binds the address, announces it and runs the
 * listener on the calling thread.
 */
#include "serve_tcp.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace corvin::servers {

int ServeTcpUntilStopped(std::string_view program, const std::string& address,
                         TcpListener::StreamFactory make_stream) {
  // Blocked before the signalfd is made: an unblocked signal would take its usual action instead
  // of waiting to be read.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  int stop_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);

  auto listener = TcpListener::Listen(address, std::move(make_stream));
  if (!listener) {
    fmt::print(stderr, "{}: {}\n", program, listener.error().message());
    return 2;
  }
  fmt::print("listening on {}\n", (*listener)->address());
  std::fflush(stdout);
  (*listener)->Run(stop_fd);
  return 0;
}

}  // namespace corvin::servers
