/*
 * Checks how parseAddr turns a typed address into a Target and which errors dialTarget gives. One
 * table drives the parser and compares either the exact error text or the fields of the result.
 * The dial tests pass a parsed or hand-built Target to dialTarget and expect a failure, so no
 * server has to run. Together they pin the split of work: a missing port passes the parser and is
 * reported by the dialer.
 */
#include "transport/target.h"

#include <gtest/gtest.h>

namespace corvin {
namespace {

// One row of the table. When err is set the loop moves on before looking at want, so error rows
// leave it as {}.
struct ParseCase {
  std::string address;
  Target want;
  std::string err;  // non-empty: the exact error expected
};

// The helpers fill Target by position (Scheme, Host, URL, Cmd, Args), so a change to the order of
// its fields has to be repeated here.
Target tcp(std::string host) { return Target{"tcp", std::move(host), "", "", {}}; }
Target stdio(std::string cmd, std::vector<std::string> args) {
  return Target{"stdio", "", "", std::move(cmd), std::move(args)};
}
Target ws(std::string scheme, std::string host, std::string url) {
  return Target{std::move(scheme), std::move(host), std::move(url), "", {}};
}

// The tcp rows drop user, path, query and fragment, whereas a valid address without "://" is
// expected whole as the host. In the stdio rows "%20--a%20%20--b%20" decodes to text with extra
// spaces and still gives two arguments and no empty ones, while "a%2Bb" stays one argument because
// its plus was encoded.
TEST(ParseAddr, Table) {
  const std::vector<ParseCase> cases = {
      {"host:19564", tcp("host:19564"), ""},
      {"tcp://host:19564", tcp("host:19564"), ""},
      {"tcp://host:19564/ignored?x=1", tcp("host:19564"), ""},
      {"tcp://user@host:19564#frag", tcp("host:19564"), ""},
      {"TCP://host:1", tcp("host:1"), ""},
      {"tcp://[::1]:564", tcp("[::1]:564"), ""},
      {"stdio:relative", tcp("stdio:relative"), ""},
      {"hostonly", tcp("hostonly"), ""},
      {"WS://host/x", ws("ws", "host", "WS://host/x"), ""},
      {"wss://relay.example:8443/abc?k=v", ws("wss", "relay.example:8443", "wss://relay.example:8443/abc?k=v"), ""},
      {"stdio:///usr/local/bin/srv", stdio("/usr/local/bin/srv", {}), ""},
      {"stdio://./ostra", stdio("./ostra", {}), ""},
      {"stdio://../bin/srv", stdio("../bin/srv", {}), ""},
      {"stdio://ostra", stdio("ostra", {}), ""},
      {"stdio://./my%20srv", stdio("./my srv", {}), ""},
      {"stdio://./ostra?args=--stdio", stdio("./ostra", {"--stdio"}), ""},
      {"stdio://./ostra?args=--stdio+--debug", stdio("./ostra", {"--stdio", "--debug"}), ""},
      {"stdio://./ostra?args=--stdio&args=--other", stdio("./ostra", {"--stdio"}), ""},
      {"stdio://./ostra?args=", stdio("./ostra", {}), ""},
      {"stdio://./ostra?other=1", stdio("./ostra", {}), ""},
      {"stdio://./ostra?args=%20--a%20%20--b%20", stdio("./ostra", {"--a", "--b"}), ""},
      {"stdio://./ostra?args=a%2Bb", stdio("./ostra", {"a+b"}), ""},
      // Pairs the form decoder cannot read are dropped one by one.
      {"stdio://./ostra?args=%zz&args=ok", stdio("./ostra", {"ok"}), ""},
      {"stdio://./ostra?args=a;b&args=ok", stdio("./ostra", {"ok"}), ""},
      {"stdio://./ostra?args=--a --b", stdio("./ostra", {"--a", "--b"}), ""},
      {"stdio://./ostra?args=-v#frag", stdio("./ostra", {"-v"}), ""},
      {"", {}, "empty address"},
      {"ftp://x", {}, "unsupported scheme \"ftp\"; supported: tcp, stdio, ws, wss"},
      {"FTP://x", {}, "unsupported scheme \"ftp\"; supported: tcp, stdio, ws, wss"},
      {"stdio://", {}, "stdio:// URL has no command path"},
      {"stdio://?args=x", {}, "stdio:// URL has no command path"},
      // Ports are decimal and fit in 16 bits; the resolver would read "5x"
      // as 5 and wrap 99999 to 34463.
      {"host:65535", tcp("host:65535"), ""},
      {"tcp://host:0", tcp("host:0"), ""},
      {"host:65536", {}, "parse \"host:65536\": invalid port \":65536\" after host"},
      {"host:99999", {}, "parse \"host:99999\": invalid port \":99999\" after host"},
      {"host:5x", {}, "parse \"host:5x\": invalid port \":5x\" after host"},
      {"[::1]:123456", {}, "parse \"[::1]:123456\": invalid port \":123456\" after host"},
      {"tcp://host:5x", {}, "parse \"tcp://host:5x\": invalid port \":5x\" after host"},
      {"tcp://host:abc", {}, "parse \"tcp://host:abc\": invalid port \":abc\" after host"},
      {"tcp://host:99999", {}, "parse \"tcp://host:99999\": invalid port \":99999\" after host"},
      {"tcp://host:00000000080", {}, "parse \"tcp://host:00000000080\": invalid port \":00000000080\" after host"},
      {"ws://host:70000/x", {}, "parse \"ws://host:70000/x\": invalid port \":70000\" after host"},
      {"wss://host:4x3/x", {}, "parse \"wss://host:4x3/x\": invalid port \":4x3\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = parseAddr(c.address);
    if (!c.err.empty()) {
      // ASSERT rather than EXPECT, since error() may be read only when there is no value; a
      // failure here ends the table at this row.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Scheme, c.want.Scheme);
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->URL, c.want.URL);
    EXPECT_EQ(got->Cmd, c.want.Cmd);
    EXPECT_EQ(got->Args, c.want.Args);
  }
}

// A space in the host, an empty scheme and a scheme starting with a digit all break URL syntax.
// The parser's own wording is left open: the test fixes the prefix and requires some text after
// it.
TEST(ParseAddr, InvalidUrlQuotesAddressAndParserMessage) {
  for (std::string address : {"tcp://ho st:1", "://x", "1tcp://x"}) {
    SCOPED_TRACE(address);
    auto got = parseAddr(address);
    ASSERT_FALSE(got.has_value());
    std::string prefix = "parse \"" + address + "\": ";
    EXPECT_TRUE(got.error().message().starts_with(prefix)) << got.error().message();
    EXPECT_GT(got.error().message().size(), prefix.size());
  }
}

// parseAddr refuses "ftp", so the Target is built by hand to reach dialTarget's own scheme check.
TEST(DialTarget, UnsupportedSchemeFailsBeforeDialling) {
  auto got = dialTarget(std::chrono::seconds(1), nullptr, Target{"ftp", "x:1", "", "", {}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dialTarget: unsupported scheme \"ftp\"");
}

// parseAddr accepts a bare name; the split into host and port happens when dialling, which is
// where the error comes from.
TEST(DialTarget, HostWithoutPortFailsAtDialTime) {
  auto target = parseAddr("localhost");
  ASSERT_TRUE(target.has_value());
  auto got = dialTarget(std::chrono::seconds(1), nullptr, *target);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dial tcp: address localhost: missing port in address");
}

// Splitting at the last colon gives host "stdio" and port "relative", and the lookup knows no
// service of that name.
TEST(DialTarget, RelativeStdioWithoutSlashesIsDialledAsTcp) {
  auto target = parseAddr("stdio:relative");
  ASSERT_TRUE(target.has_value());
  auto got = dialTarget(std::chrono::seconds(1), nullptr, *target);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dial tcp: address stdio:relative: unknown port");
}

TEST(DialTarget, WebSocketSchemesReachTheWebSocketDialer) {
  // Port 1 on loopback has no listener: the dial gets as far as the connect.
  for (std::string address : {"ws://127.0.0.1:1/x", "WSS://127.0.0.1:1/x?y=1"}) {
    auto target = parseAddr(address);
    ASSERT_TRUE(target.has_value());
    auto got = dialTarget(std::chrono::seconds(1), nullptr, *target);
    ASSERT_FALSE(got.has_value());
    // The connect fails before any TLS step, so ws and wss give the same text, and the address
    // appears as typed, "WSS" included.
    EXPECT_EQ(got.error().message(),
              "websocket dial " + address + ": dial tcp: connect: connection refused");
  }
}

}  // namespace
}  // namespace corvin
