/*
 * Runs splitWsURL over two tables, one of addresses that must split and one of addresses that must
 * fail, comparing the whole endpoint or the whole error text.
 */
#include "transport/ws_url.h"

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(SplitWsURL, Endpoints) {
  struct Case {
    std::string url;
    wsEndpoint want;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:5640/", {false, "127.0.0.1", "5640", "127.0.0.1:5640", "/"}},
      {"ws://h", {false, "h", "80", "h", "/"}},
      {"wss://relay.example/srv/42?token=a%20b&x=1#frag",
       {true, "relay.example", "443", "relay.example", "/srv/42?token=a%20b&x=1"}},
      {"WSS://Host:8443?q", {true, "Host", "8443", "Host:8443", "/?q"}},
      {"ws://[::1]:9/p", {false, "::1", "9", "[::1]:9", "/p"}},
      {"ws://[::1]/p", {false, "::1", "80", "[::1]", "/p"}},
      {"ws://user:pw@h:1/", {false, "h", "1", "h:1", "/"}},
      {"ws://h:/x", {false, "h", "80", "h:", "/x"}},
      {"ws://h:65535/", {false, "h", "65535", "h:65535", "/"}},
  };
  for (const auto& c : cases) {
    auto got = splitWsURL(c.url);
    // The fatal assertion leaves the test here on an error, so *got below is read only when it
    // holds an endpoint.
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.url << " -> " << got->host << " " << got->port << " "
                            << got->hostHeader << " " << got->target;
  }
}

TEST(SplitWsURL, Errors) {
  struct Case {
    std::string url;
    std::string want;
  };
  // The port errors quote the colon too, except for "[::1]x", where what follows the bracket has
  // none.
  const std::vector<Case> cases = {
      // A lenient URL parser reads this as port 5 and path "x/a".
      {"ws://h:5x/a", "invalid port \":5x\" after host"},
      {"ws://h:70000/", "invalid port \":70000\" after host"},
      {"ws://h:0/", "invalid port \":0\" after host"},
      {"ws://[::1]x/", "invalid port \"x\" after host"},
      {"ws://[::1/", "missing ']' in host"},
      {"ws:///path", "missing host"},
      {"ws://:80/", "missing host"},
      {"http://h/", "unsupported scheme \"http\""},
  };
  for (const auto& c : cases) {
    auto got = splitWsURL(c.url);
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_EQ(got.error().message(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace corvin
