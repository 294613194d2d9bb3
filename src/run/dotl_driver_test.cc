#include "run/dotl_driver.h"

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fixtures/loader.h"
#include "fixtures/testing/test_tree.h"
#include "interp/dotl/dotl_ops.h"
#include "interp/styx/styx_ops.h"
#include "p9/testing/diod_server.h"
#include "run/run_all.h"
#include "transport/stdio_conn.h"

namespace corvin {
namespace {

const dotl::DotlOpTable& ops() {
  static const dotl::DotlOpTable t = dotl::DotlOperations();
  return t;
}

std::vector<Level> loadTree(const std::vector<std::pair<std::string, std::string>>& files) {
  return fixturetest::LoadTree("dotl", files);
}

using fixturetest::Fixture;

// Level 1: a directory made and removed by its cleanup, then a test that
// sees the seeds. Level 2: a walk to a missing name that expects success.
std::vector<Level> suiteLevels() {
  return loadTree({
      {"01_dirs/level.json", R"({"name": "Directories", "summary": "s"})"},
      {"01_dirs/01_mkdir.json",
       Fixture("mkdir works", "mkd",
               R"("steps": [{"op": "mkdir", "args": {"parent": "{{/root}}", "name": "d", "mode": "0755", "gid": 0},
                             "expect": {"type": "dir"}},
                            {"op": "walk", "args": {"from": 1, "names": ["d"]}, "save": "w"},
                            {"op": "getattr", "args": {"fid": "{{/w/fid}}"}, "expect": {"mode": "0755"}}],
                  "cleanup": [{"op": "walk", "args": {"from": 1, "names": ["d"]}, "save": "gone"},
                              {"op": "remove", "args": {"fid": "{{/gone/fid}}"}}])")},
      {"01_dirs/02_seeds.json",
       Fixture("seeds works", "sds",
               R"("steps": [{"op": "walk", "args": {"from": 1, "names": ["d"]}, "expect": {"error": "ENOENT"}},
                            {"op": "assert", "expect": {"and": [{"==": [{"var": "uid"}, 1000]},
                                                                {"==": [{"var": "root"}, 1]}]}}])")},
      {"02_walk/level.json", R"({"name": "Walk", "summary": "s"})"},
      {"02_walk/01_missing.json",
       Fixture("walk works", "wlk",
               R"("steps": [{"op": "walk", "args": {"from": 1, "names": ["missing"]}, "expect": {"qids": []}}])")},
  });
}

// Saved values of the run as a test sees them.
std::vector<Level> seedLevels(const std::string& expect) {
  return loadTree({
      {"01_s/level.json", R"({"name": "Seeds", "summary": "s"})"},
      {"01_s/01_seed.json",
       Fixture("seed works", "sed", R"("steps": [{"op": "assert", "expect": )" + expect + "}]")},
  });
}

Target dotldTarget() {
  Target t;
  t.Scheme = "stdio";
  t.Cmd = std::string(CORVIN_BINARY_DIR) + "/bin/dotld";
  t.Args = {"--stdio"};
  return t;
}

// A child that answers the version exchange and refuses the attach
// (Rlerror 13 on tag 1, the client's first tag), then waits for its input
// to end.
Target refusingAttachTarget() {
  Target t;
  t.Scheme = "stdio";
  t.Cmd = "/bin/sh";
  t.Args = {"-c",
            "printf '\\025\\000\\000\\000\\145\\377\\377\\000\\040\\000\\000\\010\\0009P2000.L"
            "\\013\\000\\000\\000\\007\\001\\000\\015\\000\\000\\000'; exec cat >/dev/null"};
  return t;
}

cliFlags baseFlags() {
  cliFlags f;
  f.track = "dotl";
  f.msize = 8192;
  f.timeout = std::chrono::seconds(5);
  return f;
}

struct RunResult {
  int code;
  std::string out;
};

RunResult run(const std::vector<Level>& levels, const cliFlags& f, const Target& target) {
  Context ctx = Context::WithTimeout(std::chrono::seconds(300));
  std::ostringstream out;
  int code = runDotl(ctx, out, levels, f, target, ops(), dialTarget);
  return {code, out.str()};
}

TEST(DotlDriver, SplitSetValue) {
  struct Case {
    std::string in;
    bool ok;
    std::string key, value;
  } cases[] = {
      {"k=v", true, "k", "v"},     {"k=a=b", true, "k", "a=b"}, {"k=", true, "k", ""},
      {"=v", false, "", ""},       {"kv", false, "", ""},       {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto kv = splitSetValue(c.in);
    ASSERT_EQ(kv.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(kv->first, c.key);
      EXPECT_EQ(kv->second, c.value);
    }
  }
}

TEST(DotlDriver, PassesAndStopsAtTheFirstFailure) {
  RunResult r = run(suiteLevels(), baseFlags(), dotldTarget());
  EXPECT_EQ(r.code, 1);
  const std::string head =
      "\n"
      " Level 1: Directories\n"
      "   ok  [mkd] mkdir works\n"
      "   ok  [sds] seeds works\n"  // the first test's cleanup removed "d"
      "\n"
      " Level 2: Walk\n";
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  // The failing test's frames come above its report.
  size_t frames = r.out.find("Twalk");
  size_t report = r.out.find("   FAIL  [wlk] walk works\n");
  EXPECT_NE(frames, std::string::npos) << r.out;
  EXPECT_NE(report, std::string::npos) << r.out;
  EXPECT_LT(frames, report);
  EXPECT_NE(r.out.find("   Reason:  unexpected errno ENOENT\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Stopped at Level 2, test 1/1."), std::string::npos) << r.out;
}

TEST(DotlDriver, SetValues) {
  struct Case {
    std::vector<std::string> set;
    std::string expect;
    int code;
    std::string out;
  } cases[] = {
      {{"aname=x", "k=a=b", "e="},
       R"({"and": [{"==": [{"var": "aname"}, "x"]}, {"==": [{"var": "k"}, "a=b"]},
                   {"==": [{"var": "e"}, ""]}, {"==": [{"var": "uid"}, 1000]}]})",
       0, ""},
      {{"uid=7"}, R"({"==": [{"var": "uid"}, "7"]})", 0, ""},
      {{"ok=1", "=x"}, R"({"==": [1, 1]})", 2,
       "\n Level 1: Seeds\ninvalid --set value (want key=value): =x\n"},
  };
  for (const auto& c : cases) {
    cliFlags f = baseFlags();
    f.set.values = c.set;
    RunResult r = run(seedLevels(c.expect), f, dotldTarget());
    EXPECT_EQ(r.code, c.code) << r.out;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
  }
  // Nothing selected: the malformed value is never looked at.
  cliFlags f = baseFlags();
  f.set.values = {"bad"};
  f.test = "no such test";
  RunResult r = run(seedLevels(R"({"==": [1, 1]})"), f, dotldTarget());
  EXPECT_EQ(r.code, 0) << r.out;
}

TEST(DotlDriver, SetupFailures) {
  Target missing = dotldTarget();
  missing.Cmd = std::string(CORVIN_BINARY_DIR) + "/bin/no-such-server";
  Target echo;  // hands Tversion back: a reply of the wrong type
  echo.Scheme = "stdio";
  echo.Cmd = "/bin/cat";
  struct Case {
    std::string what;
    Target target;
    uint64_t msize;
    int code;
    std::string prefix;
  } cases[] = {
      {"no server", missing, 8192, 2, "connect: "},
      {"tiny msize", dotldTarget(), 100, 3,
       "version: message too large for fixed buffer: size is 100, limit is 153\n"},
      {"echo", echo, 8192, 3, "version: "},
      {"refused attach", refusingAttachTarget(), 8192, 3, "attach: "},
  };
  for (const auto& c : cases) {
    cliFlags f = baseFlags();
    f.msize = c.msize;
    RunResult r = run(seedLevels(R"({"==": [1, 1]})"), f, c.target);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find(c.prefix), std::string::npos) << c.what << ": " << r.out;
  }
}

// A server that answers the version and the attach, then goes away: the
// test's first request is named EIO and the run ends as a test failure,
// not a hang.
TEST(DotlDriver, ServerGoneMidRun) {
  Target t;
  t.Scheme = "stdio";
  t.Cmd = "/bin/sh";
  t.Args = {"-c",
            "head -c 21 >/dev/null; "
            "printf '\\025\\000\\000\\000\\145\\377\\377\\000\\040\\000\\000\\010\\0009P2000.L'; "
            "head -c 23 >/dev/null; printf '"
            "\\024\\000\\000\\000\\151\\001\\000\\200\\000\\000\\000\\000\\000\\000\\000\\000"
            "\\000\\000\\000\\000'"};
  std::vector<Level> levels = loadTree({
      {"01_s/level.json", R"({"name": "Gone", "summary": "s"})"},
      {"01_s/01_gone.json",
       Fixture("gone works", "gon", R"("steps": [{"op": "getattr", "args": {"fid": 1}, "expect": {"type": "dir"}}])")},
  });
  RunResult r = run(levels, baseFlags(), t);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("   Reason:  unexpected errno EIO\n"), std::string::npos) << r.out;
}

TEST(DotlDriver, PreflightFailureEndsTheRun) {
  Target t;
  t.Scheme = "tcp";
  t.Host = "127.0.0.1:1";
  Context ctx = Context::WithTimeout(std::chrono::seconds(300));
  std::ostringstream out;
  int dials = 0;
  TargetDialer counting = [&dials](Duration, StderrCollector*, const Target&) -> Result<DialResult> {
    ++dials;
    return Fail("unexpected dial");
  };
  int code = runDotl(ctx, out, seedLevels(R"({"==": [1, 1]})"), baseFlags(), t, ops(), counting, nullptr,
                     [](Duration, std::string_view) -> Result<DialResult> {
                       return Fail("dial tcp 127.0.0.1:1: connect: connection refused");
                     });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(dials, 0);
  EXPECT_EQ(out.str(),
            "\n  Error: Cannot connect to 127.0.0.1:1: dial tcp 127.0.0.1:1: connect: connection refused\n"
            "\n  Hint: Is the server running? Check the address and port.\n\n");
}

// dotld listening on a loopback port of its choosing: the pre-flight, the
// run's connection and the probes' connections are all real TCP.
TEST(DotlDriver, WholeRunOverTcp) {
  Target listener = dotldTarget();
  listener.Args = {"127.0.0.1:0"};
  auto child = dialStdio(nullptr, listener);
  ASSERT_TRUE(child) << child.error().message();
  OwnedConnection stdoutOfChild(std::move(*child));
  std::string line;
  uint8_t c = 0;
  while (line.size() < 200) {
    auto n = stdoutOfChild.Read(std::span(&c, 1));
    ASSERT_TRUE(n) << n.error().message();
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  ASSERT_TRUE(line.starts_with("listening on ")) << line;
  Target t;
  t.Scheme = "tcp";
  t.Host = line.substr(13);

  std::vector<Level> levels = loadTree({
      {"01_s/level.json", R"({"name": "Probes", "summary": "s"})"},
      {"01_s/01_probe.json",
       Fixture("probe works", "prb",
               R"("steps": [{"op": "version", "args": {"msize": 8192, "version": "9P2000.L"},
                             "expect": {"version": "9P2000.L"}},
                            {"op": "send_raw_frame",
                             "args": {"hex": ["1500000064ffff0020000008003950323030302e4c",
                                              "13000000180100630000000000ff3f00000000"]}},
                            {"op": "getattr", "args": {"fid": 1}, "expect": {"type": "dir"}}])")},
  });
  Context ctx = Context::WithTimeout(std::chrono::seconds(300));
  std::ostringstream out;
  EXPECT_EQ(runDotl(ctx, out, levels, baseFlags(), t, ops(), dialTarget), 0) << out.str();
}

// Debian's diod on a loopback port. The pre-flight attaches as $USER and
// passes; the run's own attach carries no numeric user and an empty user
// name, which diod refuses, so the run ends at the first test with the
// attach's frames and exit 3.
TEST(DotlDriver, AgainstDiod) {
  // diod (1.0.24) can fault on a connection that goes away after a refused
  // attach; its core file must not land in the build directory. The limit
  // is inherited by the child.
  rlimit core{};
  ::getrlimit(RLIMIT_CORE, &core);
  core.rlim_cur = 0;  // diod will not start when it cannot set its own limit
  ::setrlimit(RLIMIT_CORE, &core);
  p9::testing::DiodServer diod;
  auto started = diod.Start();
  ASSERT_TRUE(started) << started.error().message();
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  ::setenv("USER", pw->pw_name, 1);
  Target t;
  t.Scheme = "tcp";
  t.Host = "127.0.0.1:" + std::to_string(diod.port());
  cliFlags f = baseFlags();
  f.aname = diod.dir();
  RunResult r = run(suiteLevels(), f, t);
  // Level 1 passes on a real Linux-backed server; level 2's test expects a
  // walk to a missing name to succeed and must fail there.
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(r.out.starts_with("\n Level 1: Directories\n"
                                "   ok  [mkd] mkdir works\n"
                                "   ok  [sds] seeds works\n"
                                "\n Level 2: Walk\n"))
      << r.out;
  EXPECT_NE(r.out.find("   FAIL  [wlk] walk works\n"), std::string::npos) << r.out;
}

TEST(RunAllDotl, DispatchesTheDotlTrack) {
  auto load = [](std::string_view track, bool) -> Result<std::vector<Level>> {
    EXPECT_EQ(track, "dotl");
    return seedLevels(R"({"==": [{"var": "root"}, 1]})");
  };
  static const StyxOpTable styx = StyxOperations();
  runEnv env{load, &styx, dialTarget, nullptr, &ops()};
  Context ctx = Context::WithTimeout(std::chrono::seconds(300));
  std::ostringstream out;
  EXPECT_EQ(runAll(ctx, out, baseFlags(), dotldTarget(), env), 0);
  EXPECT_EQ(out.str(),
            "\n Level 1: Seeds\n   ok  [sed] seed works\n\n All 1 tests passed across 1 levels.\n");
}

}  // namespace
}  // namespace corvin
