// The two ways in: a TCP listener that serves every connection on threads
// of its own, and a single conversation over standard input and output.
#ifndef DOTLD_SERVER_H_
#define DOTLD_SERVER_H_

#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "connection.h"
#include "session.h"
#include "introspect.h"
#include "tree.h"

namespace corvin::dotld {

class TcpServer {
 public:
  // Binds "host:port" ("[::1]:port" for IPv6); port 0 picks a free one.
  static Result<std::unique_ptr<TcpServer>> Listen(const std::string& address, Tree& tree,
                                                   const ServerConfig& config, Introspector& introspector);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // The bound address with the real port, as "127.0.0.1:5640".
  const std::string& address() const { return address_; }

  // Accepts and serves until stop_fd becomes readable, then stops every
  // connection and waits for their threads.
  void Run(int stop_fd);

 private:
  TcpServer(int fd, std::string address, Tree& tree, const ServerConfig& config, Introspector& introspector)
      : listen_fd_(fd), address_(std::move(address)), tree_(tree), config_(config), introspector_(introspector) {}
  void Reap();

  struct Client {
    std::unique_ptr<Connection> connection;
    std::jthread thread;
  };

  int listen_fd_;
  std::string address_;
  Tree& tree_;
  const ServerConfig& config_;
  Introspector& introspector_;
  std::list<Client> clients_;
};

// Serves one conversation on descriptors 0 and 1 until the client closes
// its end.
void ServeStdio(Tree& tree, const ServerConfig& config, Introspector& introspector);

}  // namespace corvin::dotld

#endif  // DOTLD_SERVER_H_
