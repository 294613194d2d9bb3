// Runs the built program the way a user does and checks what reaches its
// standard output and standard error, and its exit code.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag/validate.h"

#include "cli/corvin_main.h"
#include "cli/usage.h"

namespace corvin {
namespace {

using Strings = std::vector<std::string>;

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Starts the program with `argv` (argv[0] is the name it sees, not the path
// it is started from) and the environment `env`, and collects both streams.
Outcome runBinary(const Strings& argv, const Strings& env,
                  const std::string& stdinPath = "/dev/null") {
  Outcome o;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return o;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<char*> cargv, cenv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, CORVIN_EXE, &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    ADD_FAILURE() << "posix_spawn " << CORVIN_EXE << ": " << rc;
    return o;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    // The program needs no server on these paths; a minute is far beyond
    // anything it should take and only stops a hung child from hanging ctest.
    int n = poll(fds, 2, 60000);
    if (n <= 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "program did not finish";
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

const Strings kEnv = {"USER=tester"};

// What the same command line yields in-process, against the same built-in
// fixture tree.
Outcome inProcess(const Strings& argv) {
  Outcome o;
  std::ostringstream out, err;
  o.code = corvinMain(argv, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

std::string usageFor(std::string_view program) {
  std::string derived = deriveArgv0Track(program);
  cliFlags f;
  FlagSet fs;
  defineFlags(fs, f, derived, "tester");
  std::ostringstream out;
  writeUsage(out, program, derived, fs);
  return out.str();
}

class CorvinBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("USER", "tester", 1); }
};

TEST_F(CorvinBinaryTest, HelpPages) {
  struct Case {
    Strings argv;
    std::string page;
  };
  const std::vector<Case> cases = {
      {{"corvin", "--help"}, usageFor("corvin")},
      {{"corvin", "-h"}, usageFor("corvin")},
      {{"corvin"}, usageFor("corvin")},
      {{"/usr/local/bin/styx-test", "--help"}, usageFor("styx-test")},
      {{"dotl-test", "-h", "--version"}, usageFor("dotl-test")},
      {{"corvin", "--help", "--version"}, usageFor("corvin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Outcome o = runBinary(c.argv, kEnv);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.page);
  }
  Outcome styx = runBinary({"styx-test", "--help"}, kEnv);
  EXPECT_TRUE(styx.err.starts_with(
      "styx-test — stop-and-teach conformance tester for 9P2000 servers\n"));
  EXPECT_NE(styx.err.find("9P2000 wire survival kit"), std::string::npos);
  EXPECT_NE(styx.err.find("  26. Large-File              — huge truncate; Twrite offset > 2 GiB\n"),
            std::string::npos);
  EXPECT_NE(styx.err.find("    \tattach uname (default \"tester\")\n"), std::string::npos);
}

TEST_F(CorvinBinaryTest, UsageErrors) {
  struct Case {
    Strings argv;
    std::string first;  // the line before the help page, if any
  };
  const std::vector<Case> cases = {
      {{"corvin", "--nope"}, "flag provided but not defined: -nope\n"},
      {{"corvin", "--msize=x"}, "invalid value \"x\" for flag -msize: parse error\n"},
      {{"corvin", "tcp://localhost:1", "--verbose"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Outcome o = runBinary(c.argv, kEnv);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.first + usageFor("corvin"));
  }
}

TEST_F(CorvinBinaryTest, InvalidTrack) {
  Outcome o = runBinary({"corvin", "--track=STYX"}, kEnv);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "invalid --track \"STYX\": want dotl or styx\n");
}

TEST_F(CorvinBinaryTest, Version) {
  for (const Strings& argv : {Strings{"corvin", "--version"},
                              Strings{"corvin", "--version", "--track=STYX"}}) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    Outcome o = runBinary(argv, kEnv);
    EXPECT_EQ(o.code, 0);
    ASSERT_TRUE(o.out.starts_with("corvin " CORVIN_PROJECT_VERSION "-SLOP\n")) << o.out;
    // Each track is reported once, on standard output when it loads and on
    // standard error when it does not.
    for (std::string_view track : {"styx", "dotl"}) {
      bool good = o.out.find("  track " + std::string(track) + "   v") != std::string::npos;
      bool bad = o.err.find("  track " + std::string(track) + ": ") != std::string::npos;
      EXPECT_NE(good, bad) << track << "\nstdout:\n" << o.out << "stderr:\n" << o.err;
    }
    Outcome same = inProcess(argv);
    EXPECT_EQ(o.out, same.out);
    EXPECT_EQ(o.err, same.err);
  }
}

TEST_F(CorvinBinaryTest, ListOnTheBuiltInTree) {
  for (const Strings& argv : {Strings{"corvin", "--list"}, Strings{"dotl-test", "--list"},
                              Strings{"corvin", "--list", "--track=dotl", "--extended"}}) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    Outcome o = runBinary(argv, kEnv);
    Outcome same = inProcess(argv);
    EXPECT_EQ(o.code, same.code);
    EXPECT_EQ(o.out, same.out);
    EXPECT_EQ(o.err, same.err);
    if (o.code == 0) {
      EXPECT_EQ(o.err, "");
      // Every level block ends with an empty line.
      EXPECT_TRUE(o.out.empty() || (o.out.starts_with("Level ") && o.out.ends_with("\n\n")))
          << o.out;
    } else {
      EXPECT_EQ(o.code, 2);
      EXPECT_EQ(o.out, "");
      EXPECT_TRUE(o.err.starts_with("startup: ")) << o.err;
    }
  }
}

// The dotl suite's first twelve levels as catalogued: directory order,
// level names, codenames, test names and tags. Later levels may follow.
TEST_F(CorvinBinaryTest, DotlListingOfLevelsOneToTwelve) {
  std::ifstream in(CORVIN_DOTL_LISTING);
  ASSERT_TRUE(in) << CORVIN_DOTL_LISTING;
  std::stringstream want;
  want << in.rdbuf();
  Outcome o = runBinary({"corvin", "--list", "--track=dotl"}, kEnv);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.substr(0, want.str().size()), want.str());
}

TEST_F(CorvinBinaryTest, ValidateReadsStandardInput) {
  char path[] = "/tmp/corvin-frame-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string frame = "1300000064ffff002000000600395032303030\n";
  ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  close(fd);
  Outcome o = runBinary({"corvin", "--validate"}, kEnv, path);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("version=\"9P2000\""), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "");
  unlink(path);
}

// The frame explanations as the binary prints them for standard input: the
// same bytes as the validator gives in-process, with the exit code that
// tells valid (0), invalid (1) and undecodable input (2) apart.
TEST_F(CorvinBinaryTest, ValidateExplainsFramesFromStandardInput) {
  struct Case {
    std::string input;
    int code;
    std::string must_contain;
  };
  const Case cases[] = {
      {"0b0000007c010000000000\n", 0, "Tflushf (124)"},
      {"\n", 1, "Frame too short"},
      {"abc\n", 2, "Error decoding hex: "},
      {"1500000078030001020304050607080910\n", 1, " 10  [16-16]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    char path[] = "/tmp/corvin-frame-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    close(fd);
    Outcome o = runBinary({"corvin", "--validate"}, kEnv, path);
    unlink(path);

    std::istringstream in(c.input);
    std::ostringstream out, err;
    int code = runValidate("", in, out, err);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(o.out, out.str());
    EXPECT_EQ(o.err, err.str());
    EXPECT_NE((o.out + o.err).find(c.must_contain), std::string::npos) << o.out << o.err;
  }
}

TEST_F(CorvinBinaryTest, ProfileFile) {
  char dir[] = "/tmp/corvin-prof-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/cpu.prof";

  Outcome o = runBinary({"corvin", "--version"}, {"USER=tester", "9PTEST_CPUPROFILE=" + path});
  EXPECT_EQ(o.code, 0);
  // Standard error carries the child's echo and corvin's own diagnostics;
  // the profiler's "PROFILE: interrupts/evictions/bytes" line is not one.
  EXPECT_EQ(o.err, "");
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << "profile file not created";

  std::string missing = std::string(dir) + "/no/such/dir/p.prof";
  o = runBinary({"corvin", "--track=bad"}, {"USER=tester", "9PTEST_CPUPROFILE=" + missing});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "cpuprofile: open " + missing +
                       ": no such file or directory\ninvalid --track \"bad\": want dotl or styx\n");

  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace corvin
