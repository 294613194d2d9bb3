/*
 * Turns a ws or wss URL into what a dial needs: TLS flag, host, port, Host header and request
 * target. It cuts the text from the outside in, each step working on what the last one left, and
 * returns an error at the first part it cannot accept.
 */
#include "transport/ws_url.h"

#include "base/value.h"

namespace corvin {

namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool validPort(std::string_view p) {
  // Five digits keep v at 99999 or less, so the sum cannot overflow. Leading zeros pass: "00080"
  // is 80.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

// Split by hand rather than through the URL parser: that parser reads
// "h:5x/a" as port 5 with path "x/a" and keeps ports above 65535, and either
// would send the request somewhere the user never typed.
Result<wsEndpoint> splitWsURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Failf("unsupported scheme {}", Quote(""));
  std::string scheme = asciiLower(url.substr(0, sep));
  if (scheme != "ws" && scheme != "wss") return Failf("unsupported scheme {}", Quote(scheme));

  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  // A query may follow the host without a slash, so '?' ends the authority too.
  size_t authEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view target = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  // Cutting at the last '@' drops all user info before the Host header is built.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  wsEndpoint ep;
  ep.tls = scheme == "wss";
  // Keeps brackets and port as typed: "[::1]:8080" stays whole here, while host becomes "::1".
  ep.hostHeader = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Failf("invalid port {} after host", Quote(after));
      hasPort = true;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    hasPort = true;
    port = authority.substr(colon + 1);
  }
  if (hasPort && !port.empty() && !validPort(port)) {
    return Failf("invalid port {} after host", Quote(fmt::format(":{}", port)));
  }
  if (host.empty()) return Fail("missing host");
  ep.host = std::string(host);
  ep.port = port.empty() ? (ep.tls ? "443" : "80") : std::string(port);

  if (target.empty()) {
    ep.target = "/";
  } else if (target.front() == '?') {
    ep.target = "/" + std::string(target);
  } else {
    ep.target = std::string(target);
  }
  return ep;
}

}  // namespace corvin
