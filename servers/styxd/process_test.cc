// The styxd binary as corvin meets it: over TCP with a chosen port, over
// standard input and output, and its command line.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "breaks.h"
#include "options.h"
#include "test_client.h"

extern char** environ;

namespace corvin::styxd {
namespace {

using testing::RawClient;

const std::string kBinary = std::string(CORVIN_BINARY_DIR) + "/bin/styxd";

// A child styxd with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output

  explicit Child(const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> all = {kBinary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
  }
  ~Child() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::string ReadAll() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) text.append(buf, n);
    return text;
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(StyxdProcess, ServesTcpOnAChosenPortAndStopsOnSigterm) {
  Child child({"127.0.0.1:0"});
  std::string line = child.ReadLine();
  ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  int port = std::stoi(line.substr(line.rfind(':') + 1));
  ASSERT_GT(port, 0);

  std::vector<RawClient> clients;
  for (int i = 0; i < 3; ++i) {  // several at once, each with its own session
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    clients.emplace_back(fd);
  }
  for (RawClient& c : clients) {
    EXPECT_EQ(c.Rpc(testing::Tversion(8192, "9P2000")).type, 101);
    EXPECT_EQ(c.Rpc(testing::Tattach(1, 0, "alice")).type, 105);
  }
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(StyxdProcess, ServesOneClientOverStdio) {
  Child child({"--stdio"});
  RawClient c(::dup(child.out));
  ASSERT_TRUE(::write(child.in, testing::Tversion(8192, "9P2000").data(), 19) == 19);
  auto r = c.Recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, 101);
  ::close(child.in);
  child.in = -1;
  EXPECT_EQ(child.Wait(), 0) << "the end of standard input ends the server";
}

// The corpus tick of the suite, counted here the way the build counts it.
int CorpusTick() {
  namespace fs = std::filesystem;
  int tick = 0;
  fs::path root = STYXD_SUITE_DIR;
  for (const auto& level : fs::directory_iterator(root)) {
    if (!level.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(level.path())) {
      if (file.path().extension() != ".json" || file.path().filename() == "level.json") continue;
      std::ifstream in(file.path());
      auto json = nlohmann::json::parse(in, nullptr, false);
      int v = json.is_object() && json.contains("v") && json["v"].is_number_integer() ? json["v"].get<int>() : 1;
      tick += v < 1 ? 1 : v;
    }
  }
  return tick;
}

TEST(StyxdProcess, VersionLineCarriesTheSuitesCorpusTick) {
  Child child({"--version"});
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
  EXPECT_EQ(names.size(), BreakTable().size()) << "names are unique";
  std::set<int> want;
  for (int i = 1; i <= 33; ++i) {
    if (i != 30) want.insert(i);  // the suite has no level with order 30
  }
  EXPECT_EQ(levels, want);
}

const char* NoEnvironment(const char*) { return nullptr; }
const char* TokenEnvironment(const char* name) {
  return std::string_view(name) == "STYXD_RELAY_TOKEN" ? "from-env" : nullptr;
}

TEST(StyxdOptions, Parsing) {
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
