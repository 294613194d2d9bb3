// The ws/wss row of dialTarget's table: 9P over a WebSocket, presented as a
// byte stream.
//
// Each 9P frame written goes out as exactly one binary message, however the
// writer split it (a msgFramer collects the pieces; nothing is sent until a
// frame is whole). Incoming binary messages are read as one continuous
// stream, whatever their boundaries; an empty binary message makes Read
// return 0 bytes.
//
// Threads: every connection owns one I/O thread that runs all socket work;
// callers hand it operations and wait for them under their own limits, so
// no call can hang on the network. One reader and one writer may work at
// the same time; Close may come from any thread, makes a waiting Read or
// Write return at once, then sends a close frame with status 1000 and waits
// at most kWsCloseWait for the server's answer before dropping the socket.
// The destructor joins the I/O thread.
//
// Texts, byte for byte:
//   dial failure        "websocket dial <url>: <cause>"; a dial slower than
//                       `timeout` ends in "...: i/o timeout" (IsTimeout)
//   written frame       "9P frame size N below 7-byte minimum",
//                       "9P frame size N exceeds limit 1048576"
//   text message        "websocket: non-binary frame (MessageText)"
//   read deadline       "i/o timeout" (IsTimeout); the connection is given up
//                       and every later Read and Write fails
//   peer close 1000/1001  end of stream ("EOF"); so is a connection dropped
//                       without a close frame
//   other peer close    "websocket: peer closed with status N and reason \"r\""
//   message over 1 MiB  the WebSocket layer's message-too-big error (it also
//                       closes with status 1009)
//   after Close         "use of closed network connection"
//
// wss checks the server's certificate the usual way: OpenSSL's default
// verify paths (so SSL_CERT_FILE and SSL_CERT_DIR name the trusted CAs),
// SNI for host names, and the URL's host (name or IP address) matched
// against the certificate.
#ifndef CORVIN_TRANSPORT_WS_CONN_H_
#define CORVIN_TRANSPORT_WS_CONN_H_

#include <chrono>

#include "base/connection.h"
#include "base/duration.h"
#include "transport/target.h"

namespace corvin {

inline constexpr std::chrono::milliseconds kWsCloseWait{1000};

// Dials target.URL within `timeout` (zero or less: no limit); the release
// does nothing.
Result<DialResult> dialWebSocket(Duration timeout, const Target& target);

}  // namespace corvin

#endif  // CORVIN_TRANSPORT_WS_CONN_H_
