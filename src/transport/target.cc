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
