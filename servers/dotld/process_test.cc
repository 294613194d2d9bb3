// The dotld binary as corvin meets it: over TCP with a chosen port, over
// standard input and output with and without introspection, and its
// command line.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "breaks.h"
#include "options.h"
#include "test_client.h"

extern char** environ;

namespace corvin::dotld {
namespace {

namespace t = testing;
const std::string kBinary = std::string(CORVIN_BINARY_DIR) + "/bin/dotld";

// A child dotld with standard input, output and error on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;

  Child(const std::vector<std::string>& args, bool introspect = false) {
    int to[2], from[2], errs[2];
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(errs, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errs[1], 2);
    std::vector<std::string> all = {kBinary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("9PTEST_INTROSPECT=")) env_strings.emplace_back(*e);
    }
    if (introspect) env_strings.emplace_back("9PTEST_INTROSPECT=1");
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    ::close(errs[1]);
    in = to[1];
    out = from[0];
    err = errs[0];
  }
  ~Child() {
    for (int fd : {in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  static std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void CloseInput() {
    ::close(in);
    in = -1;
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(DotldProcess, ServesTcpOnAChosenPortAndStopsOnSigterm) {
  Child child({"127.0.0.1:0"});
  std::string line = child.ReadLine();
  ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  int port = std::stoi(line.substr(line.rfind(':') + 1));
  std::vector<t::RawClient> clients;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    clients.emplace_back(fd);
  }
  for (t::RawClient& c : clients) {
    EXPECT_EQ(c.Rpc(t::Tversion(8192, "9P2000.L")).type, 101);
    EXPECT_EQ(c.Rpc(t::Tattach(1, 1000)).type, 105);
  }
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

// Drives a stdio child through one refused frame and one fid transition.
std::string StdioStderr(bool introspect) {
  Child child({"--stdio"}, introspect);
  t::RawClient c(::dup(child.out));
  auto send = [&](const t::Bytes& f) { return ::write(child.in, f.data(), f.size()) == static_cast<ssize_t>(f.size()); };
  EXPECT_TRUE(send(t::Tversion(8192, "9P2000.L")));
  EXPECT_EQ(c.Recv()->type, 101);
  EXPECT_TRUE(send(t::Tattach(0, 1000)));
  EXPECT_EQ(c.Recv()->type, 105);
  EXPECT_TRUE(send(t::Tmkdir(0, "..", 0755, 0)));
  EXPECT_EQ(c.Recv()->ecode(), 22u);
  EXPECT_TRUE(send(t::Tlopen(0, 0)));
  EXPECT_EQ(c.Recv()->type, 13);
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0) << "the end of standard input ends the server";
  return Child::ReadAll(child.err);
}

TEST(DotldProcess, IntrospectionOnlyWhenAskedFor) {
  EXPECT_EQ(StdioStderr(false), "");
  std::string text = StdioStderr(true);
  EXPECT_TRUE(text.starts_with("9PI table CLEAN LOPEN_READ OPEN_READ\n")) << text;
  EXPECT_TRUE(text.ends_with("9PI validates nofid-misuse\n"
                             "9PI decode reject dotdot-name tag=1 type=72\n"
                             "9PI fid 0 CLEAN LOPEN_DIR OPEN_DIR\n"))
      << text;
}

TEST(DotldProcess, ListsBreaksForEveryLevel) {
  Child child({"--list-breaks"});
  std::string text = Child::ReadAll(child.out);
  EXPECT_EQ(child.Wait(), 0);
  std::set<int> levels;
  std::set<std::string_view> names;
  for (const BreakInfo& b : BreakTable()) {
    EXPECT_NE(text.find(fmt::format("{:<26} level {:>2}  {}", b.name, b.level, b.description)), std::string::npos) << b.name;
    names.insert(b.name);
    levels.insert(b.level);
  }
  EXPECT_EQ(names.size(), BreakTable().size()) << "names are unique";
  std::set<int> want;
  for (int i = 1; i <= 23; ++i) want.insert(i);
  EXPECT_EQ(levels, want);
}

TEST(DotldProcess, VersionLine) {
  Child child({"--version"});
  EXPECT_EQ(Child::ReadAll(child.out), fmt::format("dotld/{}\n", CORVIN_PROJECT_VERSION));
  EXPECT_EQ(child.Wait(), 0);
}

TEST(DotldOptions, Parsing) {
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
  for (const Case& c : bad) {
    auto got = ParseOptions(c.args);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace corvin::dotld
