#include "run/dotl_driver.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fixtures/loader.h"
#include "fixtures/testing/test_tree.h"
#include "interp/dotl/dotl_ops.h"
#include "interp/styx/styx_ops.h"
#include "run/run_all.h"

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
                  "cleanup": [{"op": "unlinkat", "args": {"dfid": 1, "name": "d", "flags": "AT_REMOVEDIR"}}])")},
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
