// Test support for the bundled servers' process tests: the built binary
// started as a child with standard input, output and error on pipes, and
// a loopback dial to the port it reports. The child is killed and reaped
// when the object goes, so a failed assertion never leaves one behind.
// A ServerChild belongs to one thread.
#ifndef CORVIN_SERVERS_SHARED_TEST_CHILD_H_
#define CORVIN_SERVERS_SHARED_TEST_CHILD_H_

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace corvin::servers::testing {

class ServerChild {
 public:
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // the child's standard input, output, error

  // binary run with args; the environment is this process's, without any
  // variable named in drop, plus the "NAME=value" entries of add.
  ServerChild(const std::string& binary, const std::vector<std::string>& args,
              const std::vector<std::string>& drop = {}, const std::vector<std::string>& add = {}) {
    int to[2], from[2], errs[2];
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(errs, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errs[1], 2);
    std::vector<std::string> all = {binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool dropped = false;
      for (const std::string& name : drop) dropped = dropped || entry.starts_with(name + "=");
      if (!dropped) env_strings.emplace_back(entry);
    }
    env_strings.insert(env_strings.end(), add.begin(), add.end());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    ::close(errs[1]);
    in = to[1];
    out = from[0];
    err = errs[0];
  }
  ~ServerChild() {
    for (int fd : {in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  // One line of standard output, without its newline.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Everything until the end of fd.
  static std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  void CloseInput() {
    ::close(in);
    in = -1;
  }
  // The exit status, or -1 when the child did not exit normally.
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// A connected socket to 127.0.0.1:port, or -1.
inline int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace corvin::servers::testing

#endif  // CORVIN_SERVERS_SHARED_TEST_CHILD_H_
