// The two ways in: a TCP listener that serves every connection on threads
// of its own, and a single conversation over standard input and output.
// The listener and its accept loop are the bundled servers' shared
// servers::TcpListener; this file only says how a styxd connection is made.
#ifndef STYXD_SERVER_H_
#define STYXD_SERVER_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "connection.h"
#include "session.h"
#include "tcp_listener.h"
#include "tree.h"

namespace corvin::styxd {

class TcpServer {
 public:
  // Binds "host:port" ("[::1]:port" for IPv6); port 0 picks a free one.
  static Result<std::unique_ptr<TcpServer>> Listen(const std::string& address, Tree& tree,
                                                   const ServerConfig& config);
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // The bound address with the real port, as "127.0.0.1:5640".
  const std::string& address() const { return listener_->address(); }

  // Accepts and serves until stop_fd becomes readable, then stops every
  // connection and waits for their threads.
  void Run(int stop_fd) { listener_->Run(stop_fd); }

 private:
  explicit TcpServer(std::unique_ptr<servers::TcpListener> listener) : listener_(std::move(listener)) {}

  std::unique_ptr<servers::TcpListener> listener_;
};

// Serves one conversation on descriptors 0 and 1 until the client closes
// its end.
void ServeStdio(Tree& tree, const ServerConfig& config);

}  // namespace corvin::styxd

#endif  // STYXD_SERVER_H_
