// Takes a ws:// or wss:// address apart into what the dial needs: where to
// connect, what to put in the Host header and the request line, and which
// name the server's certificate must carry.
//
// The address is used exactly as typed: path and query go to the server
// unchanged (a relay may pick a backend by path), the fragment is dropped,
// an empty path becomes "/". User information is ignored. The port must be
// decimal digits naming 1-65535; without one (or with an empty one) the
// scheme's default applies (80 for ws, 443 for wss).
//
// Error texts (the dial puts "websocket dial <url>: " in front):
//   `unsupported scheme "x"`
//   "missing host"
//   `invalid port ":5x" after host`
#ifndef CORVIN_TRANSPORT_WS_URL_H_
#define CORVIN_TRANSPORT_WS_URL_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvin {

struct wsEndpoint {
  bool tls = false;        // wss
  std::string host;        // to resolve and to check the certificate against; no brackets
  std::string port;        // decimal, always set
  std::string hostHeader;  // host[:port] as typed, brackets kept
  std::string target;      // request target: path and query as typed

  bool operator==(const wsEndpoint&) const = default;
};

Result<wsEndpoint> splitWsURL(std::string_view url);

}  // namespace corvin

#endif  // CORVIN_TRANSPORT_WS_URL_H_
