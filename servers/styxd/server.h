// The two ways in: connections on TCP sockets, made for the shared
// listener (servers::TcpListener, servers::ServeTcpUntilStopped), and a
// single conversation over standard input and output.
#ifndef STYXD_SERVER_H_
#define STYXD_SERVER_H_

#include "connection.h"
#include "session.h"
#include "tcp_listener.h"
#include "tree.h"

namespace corvin::styxd {

// Makes a styxd connection of each accepted socket; tree, config
// must outlive every connection made.
servers::TcpListener::StreamFactory TcpConnections(Tree& tree, const ServerConfig& config);

// Serves one conversation on descriptors 0 and 1 until the client closes
// its end.
void ServeStdio(Tree& tree, const ServerConfig& config);

}  // namespace corvin::styxd

#endif  // STYXD_SERVER_H_
