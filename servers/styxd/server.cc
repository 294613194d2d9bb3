/*
 * Hands the shared tree and configuration to connections: one per accepted TCP socket, or a single
 * one on standard input and output.
 */
#include "server.h"

#include <unistd.h>

#include <memory>

namespace corvin::styxd {

servers::TcpListener::StreamFactory TcpConnections(Tree& tree, const ServerConfig& config) {
  return [&tree, &config](int fd) { return std::make_unique<Connection>(tree, config, fd, fd, true); };
}

void ServeStdio(Tree& tree, const ServerConfig& config) {
  Connection connection(tree, config, STDIN_FILENO, STDOUT_FILENO, false);
  connection.Serve();
}

}  // namespace corvin::styxd
