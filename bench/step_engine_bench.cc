// Runs a generated fixture of many steps against styxd over loopback TCP and
// prints the time per step at two sizes. Every step saves its reply under a
// name of its own, so a step engine whose cost grows with what earlier steps
// saved shows up as a larger figure for the larger fixture; an engine that
// keeps up prints about the same figure twice.
//
//   step_engine_bench [--styxd=PATH] [--steps=1000,4000]
//
// The fixture goes through the loader and its schemas like a built-in one:
// a test that walks a clone of the root and stats it, again and again.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/builtin_tree.h"
#include "fixtures/loader.h"
#include "fixtures/memory_tree.h"
#include "interp/styx/styx_ops.h"
#include "interp/styx/styx_session.h"
#include "run/test_steps.h"
#include "transport/tcp_conn.h"

extern char** environ;

namespace {

using namespace corvin;

struct Child {
  pid_t pid = -1;
  std::string address;
};

// Starts styxd on a free loopback port and reads its "listening on" line.
Child StartStyxd(const std::string& path) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {path, "127.0.0.1:0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  if (::posix_spawn(&c.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    fmt::print(stderr, "cannot start {}\n", path);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) {
    fmt::print(stderr, "styxd said {:?}\n", line);
    std::exit(2);
  }
  c.address = line.substr(prefix.size());
  return c;
}

// A fixture of about `steps` steps: version, attach, then walk-and-stat
// pairs, each reply saved under its own name.
std::string GenerateFixture(int steps) {
  std::string out = R"({"name": "many steps", "codename": "many", "description": "d", "hint": "h",
  "steps": [
    {"op": "tversion", "args": {"msize": 8192, "version": "9P2000"}, "expect": {"type_name": "Rversion"}},
    {"op": "tattach", "args": {"uname": "{{/uname}}", "aname": ""}, "save": "root", "expect": {"type_name": "Rattach"}})";
  for (int i = 0; 2 + 2 * i + 2 <= steps; ++i) {
    out += fmt::format(R"(,
    {{"op": "twalk", "args": {{"from": "{{{{/root/fid}}}}", "names": []}}, "save": "w{0}", "expect": {{"type_name": "Rwalk"}}}},
    {{"op": "tstat", "args": {{"fid": "{{{{/w{0}/fid}}}}"}}, "save": "s{0}", "expect": {{"type_name": "Rstat", "mode": {{"var": "s{0}.mode"}}}}}})",
                       i);
  }
  out += "\n  ]}\n";
  return out;
}

Test LoadGenerated(int steps) {
  const FileTree& builtin = BuiltinFixtureTree();
  std::vector<std::pair<std::string, std::string>> files = {
      {std::string(kTestSchemaPath), *builtin.ReadFile(kTestSchemaPath)},
      {std::string(kLevelSchemaPath), *builtin.ReadFile(kLevelSchemaPath)},
      {"levels/styx/01_many/level.json", R"({"name": "many", "summary": "s"})"},
      {"levels/styx/01_many/01_many.json", GenerateFixture(steps)},
  };
  MemoryTree tree(files);
  auto levels = loadLevelsForTrack(tree, "styx", false);
  if (!levels) {
    fmt::print(stderr, "generated fixture: {}\n", levels.error().message());
    std::exit(2);
  }
  return levels->at(0).Tests.at(0);
}

// Seconds per step of one run of test on a new connection.
double RunOnce(const Test& test, const std::string& address, const StyxOpTable& ops) {
  auto d = dialTCP(std::chrono::seconds(5), address);
  if (!d) {
    fmt::print(stderr, "dial: {}\n", d.error().message());
    std::exit(2);
  }
  StyxSession s = NewStyxSession(nullptr, d->conn.get(), &ops);
  s.Saved = Object{{"aname", Value("")}, {"uname", Value("bench")}};
  Runnable r = NewRunnable(test.Name, test.Description, test.Hint, toRunnableSteps(test.Steps));
  const auto start = std::chrono::steady_clock::now();
  TestOutcome out = s.RunTest(r);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)d->conn->Close();
  if (!out.Passed) {
    fmt::print(stderr, "step {} failed: {}\n", out.FailedStep, out.Reason);
    std::exit(1);
  }
  return secs / static_cast<double>(test.Steps.size());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string styxd = STYXD_PATH;
  std::vector<int> sizes = {1000, 4000};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--styxd=", 0) == 0) {
      styxd = a.substr(8);
    } else if (a.rfind("--steps=", 0) == 0) {
      sizes.clear();
      std::string list = a.substr(8);
      for (size_t pos = 0; pos <= list.size();) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        sizes.push_back(std::stoi(list.substr(pos, comma - pos)));
        pos = comma + 1;
      }
    } else {
      fmt::print(stderr, "usage: step_engine_bench [--styxd=PATH] [--steps=N,M]\n");
      return 2;
    }
  }
  const StyxOpTable ops = StyxOperations();
  Child child = StartStyxd(styxd);
  for (int n : sizes) {
    Test test = LoadGenerated(n);
    // The best of three short runs, so a busy moment on a shared machine
    // counts less; a long one is run once.
    double best = RunOnce(test, child.address, ops);
    for (int k = 0; k < 2 && best * static_cast<double>(test.Steps.size()) < 2; ++k) {
      best = std::min(best, RunOnce(test, child.address, ops));
    }
    fmt::print("{:6} steps   {:8.1f} us per step   {:7.2f} s per run\n", test.Steps.size(),
               best * 1e6, best * static_cast<double>(test.Steps.size()));
  }
  ::kill(child.pid, SIGTERM);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return 0;
}
