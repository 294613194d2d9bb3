// The two ways in: connections on TCP sockets, made for the shared
// listener (servers::TcpListener, servers::ServeTcpUntilStopped), and a
// single conversation over standard input and output.
#ifndef DOTLD_SERVER_H_
#define DOTLD_SERVER_H_

#include "connection.h"
#include "introspect.h"
#include "session.h"
#include "tcp_listener.h"
#include "tree.h"

namespace corvin::dotld {

// Makes a dotld connection of each accepted socket; tree, config and introspector
// must outlive every connection made.
servers::TcpListener::StreamFactory TcpConnections(Tree& tree, const ServerConfig& config, Introspector& introspector);

// Serves one conversation on descriptors 0 and 1 until the client closes
// its end.
void ServeStdio(Tree& tree, const ServerConfig& config, Introspector& introspector);

}  // namespace corvin::dotld

#endif  // DOTLD_SERVER_H_
