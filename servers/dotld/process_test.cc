// The dotld binary as corvin meets it: over TCP with a chosen port, over
// standard input and output with and without introspection, and its
// command line.
#include <signal.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "breaks.h"
#include "options.h"
#include "test_child.h"
#include "test_client.h"

namespace corvin::dotld {
namespace {

namespace t = testing;
const std::string kBinary = std::string(CORVIN_BINARY_DIR) + "/bin/dotld";

// A child dotld, introspecting only when asked whatever this process's
// environment says.
struct Child : servers::testing::ServerChild {
  // The variable is named to ServerChild in both cases and set only for introspect, so a value in
  // the environment of the test run does not decide the outcome.
  explicit Child(const std::vector<std::string>& args, bool introspect = false)
      : ServerChild(kBinary, args, {"9PTEST_INTROSPECT"},
                    introspect ? std::vector<std::string>{"9PTEST_INTROSPECT=1"} : std::vector<std::string>{}) {}
};

TEST(DotldProcess, ServesTcpOnAChosenPortAndStopsOnSigterm) {
  Child child({"127.0.0.1:0"});
  // Reading the first line both waits for the server to come up and tells which port was chosen.
  std::string line = child.ReadLine();
  ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  int port = std::stoi(line.substr(line.rfind(':') + 1));
  std::vector<t::RawClient> clients;
  // All three connect before any of them speaks, so the server must hold several connections at
  // once.
  for (int i = 0; i < 3; ++i) {
    int fd = servers::testing::DialLoopback(port);
    ASSERT_GE(fd, 0);
    clients.emplace_back(fd);
  }
  for (t::RawClient& c : clients) {
    EXPECT_EQ(c.Rpc(t::Tversion(8192, "9P2000.L")).type, 101);
    // Each client binds fid 1. That works only because fids belong to a session and not to the
    // server.
    EXPECT_EQ(c.Rpc(t::Tattach(1, 1000)).type, 105);
  }
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

// Drives a stdio child through one refused frame and one fid transition.
std::string StdioStderr(bool introspect) {
  Child child({"--stdio"}, introspect);
  // Reads through a duplicate, so closing one of the two descriptors leaves the other open.
  t::RawClient c(::dup(child.out));
  auto send = [&](const t::Bytes& f) { return ::write(child.in, f.data(), f.size()) == static_cast<ssize_t>(f.size()); };
  EXPECT_TRUE(send(t::Tversion(8192, "9P2000.L")));
  EXPECT_EQ(c.Recv()->type, 101);
  EXPECT_TRUE(send(t::Tattach(0, 1000)));
  EXPECT_EQ(c.Recv()->type, 105);
  // The decoder refuses ".." as an entry name, so this never reaches the mkdir handler; it gives
  // the one "decode reject" line expected on standard error. 22 is EINVAL.
  EXPECT_TRUE(send(t::Tmkdir(0, "..", 0755, 0)));
  EXPECT_EQ(c.Recv()->ecode(), 22u);
  EXPECT_TRUE(send(t::Tlopen(0, 0)));
  EXPECT_EQ(c.Recv()->type, 13);
  // Must come before Wait: the server runs until its input ends, and the two would otherwise wait
  // for each other.
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0) << "the end of standard input ends the server";
  return Child::ReadAll(child.err);
}

TEST(DotldProcess, IntrospectionOnlyWhenAskedFor) {
  EXPECT_EQ(StdioStderr(false), "");
  std::string text = StdioStderr(true);
  EXPECT_TRUE(text.starts_with("9PI table CLEAN LOPEN_READ OPEN_READ\n")) << text;
  // The ending pins the order: the boot dump comes first, then the refused Tmkdir (type 72), then
  // the open of fid 0.
  EXPECT_TRUE(text.ends_with("9PI validates nofid-misuse\n"
                             "9PI decode reject dotdot-name tag=1 type=72\n"
                             "9PI fid 0 CLEAN LOPEN_DIR OPEN_DIR\n"))
      << text;
}

TEST(DotldProcess, ListsBreaksForEveryLevel) {
  Child child({"--list-breaks"});
  // Drained before Wait, so a listing longer than the pipe's buffer cannot block the child.
  std::string text = Child::ReadAll(child.out);
  EXPECT_EQ(child.Wait(), 0);
  std::set<int> levels;
  std::set<std::string_view> names;
  for (const BreakInfo& b : BreakTable()) {
    // Has to match the listing's own format: the name padded to 26 columns, the level
    // right-aligned in two.
    EXPECT_NE(text.find(fmt::format("{:<26} level {:>2}  {}", b.name, b.level, b.description)), std::string::npos) << b.name;
    names.insert(b.name);
    levels.insert(b.level);
  }
  EXPECT_EQ(names.size(), BreakTable().size()) << "names are unique";
  std::set<int> want;
  for (int i = 1; i <= 23; ++i) want.insert(i);
  // Equality works both ways: every level from 1 to 23 has a break, and no break lies outside
  // them.
  EXPECT_EQ(levels, want);
}

TEST(DotldProcess, VersionLine) {
  Child child({"--version"});
  EXPECT_EQ(Child::ReadAll(child.out), fmt::format("dotld/{}\n", CORVIN_PROJECT_VERSION));
  EXPECT_EQ(child.Wait(), 0);
}

TEST(DotldOptions, Parsing) {
  // Covers both spellings, --name=value and --name value.
  auto ok = ParseOptions({"--msize=65536", "--break", "fifo-as-file", "127.0.0.1:0"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->max_msize, 65536u);
  EXPECT_TRUE(ok->breaks.Has(Break::kFifoAsFile));
  EXPECT_EQ(ok->address, "127.0.0.1:0");
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{}, "no address"},
      {{"--stdio", "127.0.0.1:1"}, "not both"},
      {{"--break=no-such-thing", "--stdio"}, "no break called"},
      {{"--msize=100", "--stdio"}, "outside"},
      {{"--msize=4294967295", "--stdio"}, "outside"},
      {{"--frobnicate", "--stdio"}, "unknown option"},
  };
  // Of the two msize cases, 100 is too small and 4294967295 is above the 67108864 (kMaxIoCount)
  // that ParseOptions passes as the bound.
  for (const Case& c : bad) {
    auto got = ParseOptions(c.args);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace corvin::dotld
