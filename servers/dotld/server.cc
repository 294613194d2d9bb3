/*
 * Ties a Connection to its descriptors: a TCP socket serves as both input and output, while the
 * stdio conversation uses two descriptors and runs inside the call.
 */
#include "server.h"

#include <unistd.h>

#include <memory>

namespace corvin::dotld {

servers::TcpListener::StreamFactory TcpConnections(Tree& tree, const ServerConfig& config, Introspector& introspector) {
  return [&tree, &config, &introspector](int fd) { return std::make_unique<Connection>(tree, config, introspector, fd, fd, true); };
}

void ServeStdio(Tree& tree, const ServerConfig& config, Introspector& introspector) {
  Connection connection(tree, config, introspector, STDIN_FILENO, STDOUT_FILENO, false);
  connection.Serve();
}

}  // namespace corvin::dotld
