/*
 * Checks the session itself on a live child server: what a new session holds, how RunTest carries
 * values from step to step, and which text a failing step leaves in Reason. The steps are built by
 * step() from JSON and run through the same operation table that fixtures use.
 */
#include "interp/dotl/dotl_session.h"

#include <gtest/gtest.h>

#include "interp/dotl/dotl_ops.h"
#include "interp/dotl/testing/dotld_child.h"

namespace corvin::dotl {
namespace {

const DotlOpTable& ops() {
  static const DotlOpTable t = DotlOperations();
  return t;
}

RunnableStepInput step(std::string op, const std::string& args, std::string save = "",
                       const std::string& expect = "{}") {
  return RunnableStepInput{std::move(op), FromJson(nlohmann::json::parse(args)).as_object(),
                           std::move(save), FromJson(nlohmann::json::parse(expect)).as_object()};
}

class DotlSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(child_.Start(&ops()), ""); }
  Session& s() { return child_.session(); }
  testing::DotldChild child_;
};

TEST_F(DotlSessionTest, SeedsRootAsNumberOne) {
  EXPECT_EQ(s().Saved, (Object{{"root", Value(int64_t{1})}}));
  EXPECT_TRUE(s().Has(1));
  EXPECT_EQ(s().NextFileNumber(), 2);
  EXPECT_EQ(s().FileByID(2).error().message(),
            "no open file with id 2 (did a prior clunk close it?)");
}

TEST_F(DotlSessionTest, RunsStepsThroughTheTable) {
  // The first walk gets number 2 and is saved as "w", which later steps read through "{{/w/fid}}".
  // The refused walk passes because its expectation names the error.
  Runnable r = NewRunnable(
      "t", "d", "h",
      std::vector<RunnableStepInput>{
          step("walk", R"({"from": "{{/root}}", "names": []})", "w"),
          step("getattr", R"({"fid": "{{/w/fid}}"})", "", R"({"type": "dir", "error": ""})"),
          step("walk", R"({"from": 1, "names": ["nope"]})", "", R"({"error": "ENOENT"})"),
          step("clunk", R"({"fid": "{{/w/fid}}"})"),
          step("assert", "{}", "", R"({"root": 1})"),
      });
  TestOutcome out = s().RunTest(r);
  EXPECT_TRUE(out.Passed) << out.Reason;
  ASSERT_EQ(out.Steps.size(), 5u);
  // The errno is recorded even for a step that expected it.
  EXPECT_EQ(out.Steps[2].Errno, "ENOENT");
  // clunk withdrew number 2.
  EXPECT_FALSE(s().Has(2));
}

// An unknown operation, a refusal that the expectation does not name, and a failed operation each
// give their own wording. The cases can share a session because none of them registers a file.
TEST_F(DotlSessionTest, StepFailures) {
  struct Case {
    RunnableStepInput in;
    std::string reason;
  } cases[] = {
      {step("tversion", "{}"), R"(op "tversion": unknown op "tversion")"},
      {step("walk", R"({"from": 1, "names": ["nope"]})", "", R"({"qids": []})"), "unexpected errno ENOENT"},
      {step("clunk", R"({"fid": 9})"),
       R"(op "clunk": no open file with id 9 (did a prior clunk close it?))"},
  };
  for (const auto& c : cases) {
    TestOutcome out = s().RunTest(NewRunnable("t", "d", "h", std::vector<RunnableStepInput>{c.in}));
    EXPECT_FALSE(out.Passed);
    EXPECT_EQ(out.Reason, c.reason);
  }
  // Nothing was saved as "w", so interpolation fails; just the hint is searched for in the
  // message.
  TestOutcome out = s().RunTest(
      NewRunnable("t", "d", "h", std::vector<RunnableStepInput>{step("getattr", R"({"fid": "{{/w/fid}}"})")}));
  EXPECT_FALSE(out.Passed);
  EXPECT_NE(out.Reason.find(std::string(kDotlInterpolationHint)), std::string::npos) << out.Reason;
}

}  // namespace
}  // namespace corvin::dotl
