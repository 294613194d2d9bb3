/*
 * Checks the shared command line parser through a small helper that plays the part of a server
 * with one option of its own. One test follows accepted arguments into the resulting options, the
 * other compares exact error texts, so a changed wording fails here.
 */
#include "server_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvin::servers {
namespace {

// Takes --colour only, to show where the server's own options come in.
Result<CommonOptions> Parse(const std::vector<std::string>& args, std::string* colour = nullptr) {
  CommonOptions o;
  // The callback shows its three outcomes: not mine, refused with its own message, and taken.
  Status ok = ParseCommonOptions(args, 65536, o, [&](const std::string& name, const std::string& value) -> Result<bool> {
    if (name != "colour") return false;
    if (value == "none") return Fail("--colour: none is not a colour");
    if (colour != nullptr) *colour = value;
    return true;
  });
  if (!ok) return std::unexpected(ok.error());
  return o;
}

// Mixes a separate value (8192) with a joined one (1024), and expects the block limit nobody set
// to keep its default.
TEST(ServerOptions, BothSpellingsAndTheServersOwnOptions) {
  std::string colour;
  auto o = Parse({"--msize", "8192", "--block-size=1024", "--colour", "red", "127.0.0.1:0"}, &colour);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->address, "127.0.0.1:0");
  EXPECT_EQ(o->max_msize, 8192u);
  EXPECT_EQ(o->block_size, 1024u);
  EXPECT_EQ(o->max_blocks, uint64_t{1} << 17);
  EXPECT_EQ(colour, "red");
  auto info = Parse({"--version"});  // needs no address
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->version);
}

// The last two rows pass the loop over the arguments and fail in the address check after it; the
// others fail inside the loop. "--max-blocks=" must report its empty value rather than swallow
// "--stdio", and 65537 is one past the limit the helper passes.
TEST(ServerOptions, Errors) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--msize=65537", "--stdio"}, "--msize: 65537 is outside 4096..65536"},
      {{"--block-size=4k", "--stdio"}, "--block-size: \"4k\" is not a number"},
      {{"--max-blocks=", "--stdio"}, "--max-blocks: \"\" is not a number"},
      {{"--max-file-size=0", "--stdio"}, "--max-file-size: 0 is outside 1..4611686018427387904"},
      {{"--stdio=yes"}, "--stdio takes no value"},
      {{"--stdio", "--colour"}, "--colour needs a value"},
      {{"--stdio", "--colour=none"}, "--colour: none is not a colour"},
      {{"--stdio", "--bogus=1"}, "unknown option --bogus"},
      {{"a:1", "b:2"}, "more than one address: \"a:1\" and \"b:2\""},
      {{"--stdio", "a:1"}, "give either an address or --stdio, not both"},
      {{}, "no address to listen on (host:port, or --stdio)"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace corvin::servers
