// The styxd binary as corvin meets it: over TCP with a chosen port, over
// standard input and output, and its command line.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "breaks.h"
#include "options.h"
#include "test_child.h"
#include "test_client.h"

namespace corvin::styxd {
namespace {

using testing::RawClient;

const std::string kBinary = std::string(CORVIN_BINARY_DIR) + "/bin/styxd";

// A child styxd with this process's environment.
struct Child : servers::testing::ServerChild {
  // The child is started by the base constructor, so a Child that exists already has its pipes and
  // pid.
  explicit Child(const std::vector<std::string>& args) : ServerChild(kBinary, args) {}
  std::string ReadAll() { return ServerChild::ReadAll(out); }
};

TEST(StyxdProcess, ServesTcpOnAChosenPortAndStopsOnSigterm) {
  Child child({"127.0.0.1:0"});
  // The port is known once this line arrives, so it has to be read before dialling.
  std::string line = child.ReadLine();
  ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  int port = std::stoi(line.substr(line.rfind(':') + 1));
  ASSERT_GT(port, 0);

  std::vector<RawClient> clients;
  for (int i = 0; i < 3; ++i) {  // several at once, each with its own session
    int fd = servers::testing::DialLoopback(port);
    ASSERT_GE(fd, 0);
    clients.emplace_back(fd);
  }
  // The handshakes begin after all three sockets are connected, so the sessions overlap.
  for (RawClient& c : clients) {
    EXPECT_EQ(c.Rpc(testing::Tversion(8192, "9P2000")).type, 101);
    EXPECT_EQ(c.Rpc(testing::Tattach(1, 0, "alice")).type, 105);
  }
  ::kill(child.pid, SIGTERM);
  // The clients are still connected here. Exit status 0 means the signal led to an orderly stop,
  // even with sessions open.
  EXPECT_EQ(child.Wait(), 0);
}

TEST(StyxdProcess, ServesOneClientOverStdio) {
  Child child({"--stdio"});
  // A duplicate, so closing the client's descriptor leaves child.out open. The client can only
  // receive here, because requests go to the separate descriptor child.in.
  RawClient c(::dup(child.out));
  // 19 is the whole frame: size[4], type[1], tag[2], msize[4], a string length[2] and the six
  // letters of "9P2000".
  ASSERT_TRUE(::write(child.in, testing::Tversion(8192, "9P2000").data(), 19) == 19);
  auto r = c.Recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, 101);
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0) << "the end of standard input ends the server";
}

// The corpus tick of the suite, counted here the way the build counts it.
int CorpusTick() {
  namespace fs = std::filesystem;
  // Sums the "v" of the .json files one directory below the root, leaving out level.json. A file
  // counts at least 1: three files with v 3, no v and v 0 give 3 + 1 + 1 = 5.
  int tick = 0;
  fs::path root = STYXD_SUITE_DIR;
  for (const auto& level : fs::directory_iterator(root)) {
    if (!level.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(level.path())) {
      if (file.path().extension() != ".json" || file.path().filename() == "level.json") continue;
      std::ifstream in(file.path());
      // With exceptions turned off, unparsable text yields a discarded value, which is not an
      // object and so counts as 1.
      auto json = nlohmann::json::parse(in, nullptr, false);
      int v = json.is_object() && json.contains("v") && json["v"].is_number_integer() ? json["v"].get<int>() : 1;
      tick += v < 1 ? 1 : v;
    }
  }
  return tick;
}

TEST(StyxdProcess, VersionLineCarriesTheSuitesCorpusTick) {
  Child child({"--version"});
  // Output is drained before Wait(), since a child blocked on a full pipe would not exit.
  std::string text = child.ReadAll();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(text, fmt::format("styxd/{} styx/{}\n", CORVIN_PROJECT_VERSION, CorpusTick()));
}

TEST(StyxdProcess, ListsOneBreakPerLevel) {
  Child child({"--list-breaks"});
  std::string text = child.ReadAll();
  EXPECT_EQ(child.Wait(), 0);
  std::set<int> levels;
  std::set<std::string_view> names;
  for (const BreakInfo& b : BreakTable()) {
    EXPECT_NE(text.find(b.name), std::string::npos) << b.name;
    names.insert(b.name);
    levels.insert(b.level);
  }
  // The set drops duplicates, so the sizes agree only when no name occurs twice.
  EXPECT_EQ(names.size(), BreakTable().size()) << "names are unique";
  std::set<int> want;
  for (int i = 1; i <= 33; ++i) {
    if (i != 30) want.insert(i);  // the suite has no level with order 30
  }
  // Equality works both ways: the 32 wanted levels must each have a break, and no break may carry
  // another level.
  EXPECT_EQ(levels, want);
}

// Plain functions, because ParseOptions takes a function pointer and a capturing lambda would not
// convert to one.
const char* NoEnvironment(const char*) { return nullptr; }
const char* TokenEnvironment(const char* name) {
  return std::string_view(name) == "STYXD_RELAY_TOKEN" ? "from-env" : nullptr;
}

TEST(StyxdOptions, Parsing) {
  // The two spellings of an option are mixed here: --name=value, and --break with its value as the
  // next argument.
  auto ok = ParseOptions({"--msize=65536", "--break", "walk0-qid", "--relay-token=t", "127.0.0.1:0"}, NoEnvironment);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->max_msize, 65536u);
  EXPECT_TRUE(ok->breaks.Has(Break::kWalk0Qid));
  EXPECT_EQ(ok->relay_token, "t");
  EXPECT_EQ(ok->address, "127.0.0.1:0");

  auto env = ParseOptions({"--stdio"}, TokenEnvironment);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->relay_token, "from-env");
  EXPECT_EQ(ParseOptions({"--stdio", "--relay-token=cli"}, TokenEnvironment)->relay_token, "cli")
      << "the command line wins over the environment";

  struct Case {
    std::vector<std::string> args;
    // A fragment that the error message must contain.
    const char* error;
  } bad[] = {
      {{}, "no address"},
      {{"--stdio", "127.0.0.1:1"}, "not both"},
      {{"--break=no-such-thing", "--stdio"}, "no break called"},
      {{"--msize=100", "--stdio"}, "outside"},
      {{"--msize=abc", "--stdio"}, "not a number"},
      {{"--frobnicate", "--stdio"}, "unknown option"},
      {{"--stdio=yes"}, "takes no value"},
      {{"--stdio", "--max-blocks"}, "needs a value"},
  };
  for (const Case& c : bad) {
    auto got = ParseOptions(c.args, NoEnvironment);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace corvin::styxd
