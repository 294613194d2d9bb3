#include "server.h"

#include <unistd.h>

namespace corvin::dotld {

Result<std::unique_ptr<TcpServer>> TcpServer::Listen(const std::string& address, Tree& tree,
                                                     const ServerConfig& config, Introspector& introspector) {
  auto listener = servers::TcpListener::Listen(address, [&tree, &config, &introspector](int fd) {
    return std::make_unique<Connection>(tree, config, introspector, fd, fd, true);
  });
  if (!listener) return std::unexpected(listener.error());
  return std::unique_ptr<TcpServer>(new TcpServer(std::move(*listener)));
}

void ServeStdio(Tree& tree, const ServerConfig& config, Introspector& introspector) {
  Connection connection(tree, config, introspector, STDIN_FILENO, STDOUT_FILENO, false);
  connection.Serve();
}

}  // namespace corvin::dotld
