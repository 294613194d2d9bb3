#include "transport/target.h"

#include <optional>

#include <boost/url/parse.hpp>

#include "base/value.h"
#include "transport/stdio_conn.h"
#include "transport/tcp_conn.h"
#include "transport/ws_conn.h"

namespace corvin {

namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' is a space, %XX a byte; a bad escape spoils the text.
std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]);
      int lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first value of `key` in an encoded form query. Pairs are separated by
// '&'; a pair holding ';' or a bad escape is dropped, as form decoders on the
// web do, rather than failing the whole address.
std::optional<std::string> firstFormValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = formUnescape(rawKey);
    if (!k) continue;
    auto v = formUnescape(rawValue);
    if (!v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string hostAndPort(boost::urls::url_view url) {
  std::string host = url.host();
  if (url.has_port()) {
    host += ':';
    host += url.port();
  }
  return host;
}

// A port is a decimal number up to 65535. Anything else is refused here
// with the address parser's error rather than left to the resolver, which
// reads "5x" as 5 and wraps 99999 to 34463.
Status checkPort(std::string_view address, std::string_view port) {
  bool decimal = !port.empty() && port.size() <= 5;
  for (char c : port) decimal = decimal && c >= '0' && c <= '9';
  if (decimal && std::stoul(std::string(port)) <= 65535) return {};
  return Fail(fmt::format("parse {}: invalid port {} after host", Quote(address),
                          Quote(":" + std::string(port))));
}

// The port text of "scheme://[user@]host[:port][/...]" as written, up to
// the end of the authority; nullopt without a port.
std::optional<std::string_view> authorityPort(std::string_view uri) {
  size_t start = uri.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view auth = uri.substr(start + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auth.remove_prefix(close + 1);
    if (auth.empty()) return std::nullopt;
    return auth.front() == ':' ? std::optional(auth.substr(1)) : std::nullopt;
  }
  size_t colon = auth.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return auth.substr(colon + 1);
}

}  // namespace

Result<Target> parseStdioURL(boost::urls::url_view url, std::string_view rawQuery) {
  std::string host = hostAndPort(url);
  std::string path = url.path();
  if (host.empty() && path.empty()) return Fail("stdio:// URL has no command path");
  Target t;
  t.Scheme = "stdio";
  t.Cmd = host + path;
  if (auto args = firstFormValue(rawQuery, "args")) t.Args = splitFields(*args);
  return t;
}

Result<Target> parseAddr(std::string_view address) {
  if (address.empty()) return Fail("empty address");
  if (address.find("://") == std::string_view::npos) {
    // host:port, [v6]:port; without a colon the dialer explains what is
    // missing, and a port that does not start with a digit is a service
    // name for the resolver to look up.
    if (size_t colon = address.rfind(':'); colon != std::string_view::npos &&
                                           address.find(']', colon) == std::string_view::npos) {
      std::string_view port = address.substr(colon + 1);
      if (!port.empty() && port[0] >= '0' && port[0] <= '9') {
        if (auto st = checkPort(address, port); !st) return Fail(st.error());
      }
    }
    Target t;
    t.Scheme = "tcp";
    t.Host = std::string(address);
    return t;
  }

  // The query is taken apart by the form decoder, which drops what it cannot
  // read pair by pair; only the rest has to satisfy the URL grammar. The
  // fragment means nothing to any scheme.
  std::string_view rest = address.substr(0, address.find('#'));
  std::string_view rawQuery;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto parsed = boost::urls::parse_uri(rest);
  if (!parsed) {
    return Fail(fmt::format("parse {}: {}", Quote(address), parsed.error().message()));
  }
  boost::urls::url_view url = *parsed;
  std::string scheme = asciiLower(url.scheme());

  if (scheme == "tcp" || scheme == "ws" || scheme == "wss") {
    // Taken from the address itself: the URL parser ends a port at its
    // first non-digit and hands the rest to the path ("h:5x" is port 5).
    if (auto port = authorityPort(rest); port) {
      if (auto st = checkPort(address, *port); !st) return Fail(st.error());
    }
  }

  Target t;
  if (scheme == "tcp") {
    t.Scheme = "tcp";
    t.Host = hostAndPort(url);
    return t;
  }
  if (scheme == "ws" || scheme == "wss") {
    t.Scheme = scheme;
    t.Host = hostAndPort(url);
    t.URL = std::string(address);
    return t;
  }
  if (scheme == "stdio") return parseStdioURL(url, rawQuery);
  return Fail(fmt::format("unsupported scheme {}; supported: tcp, stdio, ws, wss", Quote(scheme)));
}

Result<DialResult> dialTarget(Duration timeout, StderrCollector* collector,
                              const Target& target) {
  if (target.Scheme == "tcp") return dialTCP(timeout, target.Host);
  if (target.Scheme == "stdio") return dialStdio(collector, target);
  if (target.Scheme == "ws" || target.Scheme == "wss") return dialWebSocket(timeout, target);
  return Fail(fmt::format("dialTarget: unsupported scheme {}", Quote(target.Scheme)));
}

}  // namespace corvin
