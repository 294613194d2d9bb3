// The listening half of a bundled server's main: SIGINT and SIGTERM are
// blocked in every thread and read through a descriptor the accept loop
// polls, so either ends the listener cleanly; then the address is bound,
// "listening on ADDR\n" is the first line on standard output (flushed, so
// a parent reading the pipe sees it at once) and connections are served
// until a stop signal comes.
//
// Call it from the main thread before any other thread starts: a thread
// started earlier would still take the stop signals. Returns the exit
// status: 0 after a stop signal, 2 when the address cannot be listened on,
// reported on standard error as "PROGRAM: <error>\n".
#ifndef CORVIN_SERVERS_SHARED_SERVE_TCP_H_
#define CORVIN_SERVERS_SHARED_SERVE_TCP_H_

#include <string>
#include <string_view>

#include "tcp_listener.h"

namespace corvin::servers {

int ServeTcpUntilStopped(std::string_view program, const std::string& address,
                         TcpListener::StreamFactory make_stream);

}  // namespace corvin::servers

#endif  // CORVIN_SERVERS_SHARED_SERVE_TCP_H_
