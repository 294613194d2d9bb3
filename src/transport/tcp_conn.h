// The tcp row of dialTarget's table.
#ifndef CORVIN_TRANSPORT_TCP_CONN_H_
#define CORVIN_TRANSPORT_TCP_CONN_H_

#include <string_view>

#include "base/connection.h"
#include "base/duration.h"

namespace corvin {

// Connects to `hostport` ("host:port", "[v6]:port"; an empty host is the
// local system), giving up after `timeout` (zero or less: no limit). The
// connection has Nagle's algorithm off and supports read deadlines; the
// release does nothing. Errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused" and keep the errno.
Result<DialResult> dialTCP(Duration timeout, std::string_view hostport);

}  // namespace corvin

#endif  // CORVIN_TRANSPORT_TCP_CONN_H_
