#include "server.h"

#include <unistd.h>

namespace corvin::styxd {

Result<std::unique_ptr<TcpServer>> TcpServer::Listen(const std::string& address, Tree& tree,
                                                     const ServerConfig& config) {
  auto listener = servers::TcpListener::Listen(address, [&tree, &config](int fd) {
    return std::make_unique<Connection>(tree, config, fd, fd, true);
  });
  if (!listener) return std::unexpected(listener.error());
  return std::unique_ptr<TcpServer>(new TcpServer(std::move(*listener)));
}

void ServeStdio(Tree& tree, const ServerConfig& config) {
  Connection connection(tree, config, STDIN_FILENO, STDOUT_FILENO, false);
  connection.Serve();
}

}  // namespace corvin::styxd
