// The step loop over a scripted styx session: the operations below are
// registered by the test and answer with canned results, so every part of
// the loop (interpolation, dispatch, saving, the expectation data and the
// failure reasons) can be watched without a server.
#include "interp/step_loop.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interp/args.h"
#include "interp/styx/styx_session.h"

namespace corvin {
namespace {

// Reports a text that does not parse and goes on with an absent Value. EXPECT is used because
// gtest's ASSERT macros need a function that returns void.
Value J(const char* text) {
  Result<Value> v = ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

// Steps written as fixture JSON: [{"op": ..., "args": ..., "save": ..., "expect": ...}].
std::vector<RunnableStepInput> Steps(const char* text) {
  std::vector<RunnableStepInput> out;
  const Value steps = J(text);
  for (const Value& s : steps.as_list()) {
    RunnableStepInput in;
    // The result of Find is dereferenced unchecked here, so a step needs its "op"; the three keys
    // below may be missing and then leave their field empty.
    in.Op = s.Find("op")->as_string();
    if (const Value* a = s.Find("args")) in.Args = a->as_object();
    if (const Value* v = s.Find("save")) in.Save = v->as_string();
    if (const Value* e = s.Find("expect")) in.Expect = e->as_object();
    out.push_back(std::move(in));
  }
  return out;
}

const StyxOpTable& ScriptedOps() {
  // Built once, on the first call, and kept until the program ends, so the address handed to each
  // session stays valid.
  static const StyxOpTable ops = [] {
    StyxOpTable::Entries e;
    // An attach: binds the lowest free server fid to a new ID.
    e["test_attach"] = [](StyxSession& s, const Object& args) -> Result<OpResult> {
      // Only the presence and type of uname matter; its value goes nowhere. A number fails here
      // with the reader's message, which the "argument reader failure" case checks.
      Result<std::string> uname = stringArg(args, "uname");
      if (!uname) return std::unexpected(uname.error());
      int64_t id = s.RegisterFid(s.AllocServerFid());
      s.NoteReply(105);
      Value result = J(R"({"qid": {"type": 128, "version": 0, "path": 7}})");
      // Set from an int64_t instead of being written in the JSON text, whose numbers are read as
      // floating point; SaveInterpolateJudge checks that the fid comes back as an integer.
      result.as_object()["fid"] = Value(id);
      return OpResult{std::move(result), ""};
    };
    // A complete walk from the fid ID "from": one qid per name.
    e["test_walk"] = [](StyxSession& s, const Object& args) -> Result<OpResult> {
      Result<int64_t> from = intArg(args, "from");
      if (!from) return std::unexpected(from.error());
      // Steps name fids by session ID, which is turned into the server's fid here. An ID that was
      // never registered, such as 9 in Outcomes, fails the step outright.
      Result<uint32_t> server_fid = s.FidByID(*from);
      if (!server_fid) return std::unexpected(server_fid.error());
      Result<std::vector<std::string>> names = stringSliceArg(args, "names");
      if (!names) return std::unexpected(names.error());
      // given hands the names back as they arrived, after interpolation, so an expectation can
      // check what the operation received.
      List qids, given;
      for (const std::string& n : *names) given.push_back(Value(n));
      // Only the number of qids matters to the tests: a walk of one name gives [100], so a
      // reference to index 1 fails with len=1.
      for (size_t i = 0; i < names->size(); ++i) qids.push_back(Value(int64_t(100 + i)));
      int64_t id = s.RegisterFid(s.AllocServerFid());
      s.NoteReply(111);
      return OpResult{Value(Object{{"fid", Value(id)},
                                   {"qids", Value(std::move(qids))},
                                   {"names", Value(std::move(given))},
                                   {"from_server_fid", Value(*server_fid)}}),
                      ""};
    };
    e["test_refuse"] = [](StyxSession& s, const Object&) -> Result<OpResult> {
      s.NoteReply(107);
      // A refusal is returned as a value with a name, not as an error, so the step goes on to its
      // expectation and passes when it has none.
      return OpResult{Value(), "file not found"};
    };
    // Local, like "now": no frame, so the last reply stays what it was.
    e["test_echo"] = [](StyxSession&, const Object& args) -> Result<OpResult> {
      return OpResult{Value(Object{{"args", Value(args)}}), ""};
    };
    e["test_broken"] = [](StyxSession&, const Object&) -> Result<OpResult> {
      // An error, unlike a refusal, fails the step even when its expectation asks for an error
      // name. Wrap makes the message "read: EOF".
      return std::unexpected(Error::Eof().Wrap("read"));
    };
    // A result whose keys collide with the loop's own entries.
    e["test_shadow"] = [](StyxSession& s, const Object&) -> Result<OpResult> {
      // Type 125 makes the loop's own type_name "Rstat". If the result's entries won, an
      // expectation would see type 1 and "bogus"; "extra" collides with nothing and must come
      // through.
      s.NoteReply(125);
      return OpResult{J(R"({"error": "from-result", "type": 1, "type_name": "bogus", "extra": 1})"),
                      ""};
    };
    // A result JSON cannot carry.
    e["test_nan"] = [](StyxSession&, const Object&) -> Result<OpResult> {
      return OpResult{Value(Object{{"x", Value(std::nan(""))}}), ""};
    };
    return StyxOpTable(std::move(e));
  }();
  return ops;
}

class StepLoopTest : public ::testing::Test {};

// Follows values through a whole run: the attach gets fid ID 1 and is saved as root, the walk
// reads that ID back and gets ID 2, the assert judges saved values and the last reply, and the
// echo shows what interpolation made of its arguments.
TEST_F(StepLoopTest, SaveInterpolateJudge) {
  StyxSession s = NewStyxSession(nullptr, nullptr, &ScriptedOps());
  s.Saved["uname"] = Value("glenda");
  s.Saved["aname"] = Value("");

  // A string that is nothing but one reference takes the saved value with its type, so "{{
  // /root/fid }}" becomes the integer 1, spaces and all. A reference inside other text is put in
  // as text, so "q{{/root/qid/path}}" becomes "q7". Expectations come in two forms: dotted paths
  // with the wanted values, and a rule built from operators.
  Runnable r = NewRunnable("walk", "walks one name", "bind newfid", Steps(R"([
    {"op": "test_attach", "args": {"uname": "{{/uname}}"}, "save": "root",
     "expect": {"type_name": "Rattach", "qid.type": 128}},
    {"op": "test_walk",
     "args": {"from": "{{ /root/fid }}", "names": ["{{/uname}}", "q{{/root/qid/path}}"]},
     "save": "w",
     "expect": {"error": "", "type": 111, "root.fid": 1, "names": ["glenda", "q7"]}},
    {"op": "assert",
     "expect": {"and": [{"==": [{"var": "w.fid"}, 2]}, {"==": [{"var": "type_name"}, "Rwalk"]},
                        {"==": [{"var": "w.from_server_fid"}, 1]}]}},
    {"op": "test_echo", "args": {"fid": "{{/w/fid}}", "label": "fid {{/w/fid}} of {{/w/names/1}}"}}
  ])"));
  TestOutcome out = s.RunTest(r);

  ASSERT_TRUE(out.Passed) << out.Reason;
  EXPECT_EQ(out.FailedStep, 0);
  EXPECT_EQ(out.Reason, "");
  EXPECT_TRUE(out.Expect.empty());
  ASSERT_EQ(out.Steps.size(), 4u);

  // Step 1 saved the attach's result; step 2 read its fid back as an integer.
  EXPECT_EQ(out.Steps[0].Saved, "root");
  EXPECT_EQ(out.Steps[1].Args.at("from"), Value(int64_t{1}));
  EXPECT_TRUE(out.Steps[1].Args.at("from").is_int());
  EXPECT_EQ(out.Steps[1].Args.at("names"), J(R"(["glenda", "q7"])"));
  EXPECT_EQ(out.Steps[1].Result.Find("fid")->as_int(), 2);
  // An assert runs no operation but still gets a record, so positions in out.Steps keep matching
  // the step numbers.
  EXPECT_TRUE(out.Steps[2].Result.is_absent());
  EXPECT_EQ(out.Steps[2].Op, "assert");
  EXPECT_EQ(out.Steps[3].Args.at("fid"), Value(int64_t{2}));
  EXPECT_EQ(out.Steps[3].Args.at("label"), Value("fid 2 of q7"));

  EXPECT_EQ(s.Saved.at("root"), out.Steps[0].Result);
  EXPECT_EQ(s.Saved.at("w"), out.Steps[1].Result);
  EXPECT_FALSE(s.Saved.contains("assert"));
  EXPECT_EQ(s.Fids().size(), 2u);
  // The echo ran last but noted no reply, so the walk's is still the latest.
  EXPECT_EQ(s.LastReplyTypeName(), "Rwalk");

  // A later run on the same session (as cleanup steps are) still sees it all.
  TestOutcome cleanup = s.RunTest(NewRunnable("_cleanup", "", "", Steps(R"([
    {"op": "test_echo", "args": {"fid": "{{/w/fid}}"}, "expect": {"args.fid": 2, "type": 111}}
  ])")));
  EXPECT_TRUE(cleanup.Passed) << cleanup.Reason;
}

// Written out in full, not taken from kStyxInterpolationHint, so a change to that wording shows up
// as failing cases. It begins with a space because it follows the error text directly.
const char kStyxHint[] =
    " \u2014 this step needed a value an earlier step never saved. That earlier reply passed its "
    "own check but was incomplete for later use (most common: an Rwalk binds newfid, and saves "
    "its fid, ONLY when it carries exactly nwname qids \u2014 a 0-name clone walk must reply with "
    "0 qids)";

TEST_F(StepLoopTest, Outcomes) {
  struct Case {
    const char* name;
    const char* steps;
    bool passed;
    int failed_step;
    std::string reason;
    bool from_expect;  // Expect and Data set
  };
  // The reason depends on both sides. A refusal under an expectation with no "error" key reads
  // "unexpected errno ..."; with the key present, even as "", a mismatch reads "expect not
  // satisfied". A success under a non-empty "error" reads "expected error, got success". In the
  // case about covering, the first step saves {"args": {"v": 1}} under the name args, so the final
  // assert finds args.args.v = 1 and args.v null; the second step's own result covers that entry,
  // so there args.v is 2.
  const std::vector<Case> cases = {
      {"no args, no expect, refused: passes",
       R"([{"op": "test_refuse"}, {"op": "assert"}, {"op": "test_echo", "expect": {}}])",
       true, 0, "", false},
      {"refusal under a wrong error name",
       R"([{"op": "test_refuse", "expect": {"error": "permission denied"}}])",
       false, 1, "expect not satisfied", true},
      {"refusal under the empty error name",
       R"([{"op": "test_refuse", "expect": {"error": ""}}])",
       false, 1, "expect not satisfied", true},
      {"refusal under an expectation without error",
       R"([{"op": "test_refuse", "expect": {"type_name": "Rwalk"}}])",
       false, 1, "unexpected errno file not found", true},
      {"refusal expected",
       R"([{"op": "test_refuse", "expect": {"error": "file not found", "type_name": "Rerror"}}])",
       true, 0, "", false},
      {"success where an error was expected",
       R"([{"op": "test_attach", "args": {"uname": "u"}, "expect": {"error": "file not found"}}])",
       false, 1, "expected error, got success", true},
      {"never-saved name: a refused step saves nothing",
       R"([{"op": "test_refuse", "save": "gone"},
           {"op": "test_echo", "args": {"fid": "{{/gone}}"}}])",
       false, 2, std::string("interpolation: pointer \"/gone\": no key \"gone\"") + kStyxHint, false},
      {"index beyond the list",
       R"([{"op": "test_attach", "args": {"uname": "u"}, "save": "a"},
           {"op": "test_walk", "args": {"from": "{{/a/fid}}", "names": ["x"]}, "save": "w"},
           {"op": "test_echo", "args": {"q": "qid {{/w/qids/1}}"}}])",
       false, 3, std::string("interpolation: pointer \"/w/qids/1\": bad index \"1\" (len=1)") + kStyxHint,
       false},
      {"operation of the other track",
       R"([{"op": "lopen", "args": {"fid": 1}}])",
       false, 1, R"(op "lopen": unknown styx op "lopen")", false},
      {"broken exchange",
       R"([{"op": "test_broken", "expect": {"error": "x"}}])",
       false, 1, R"(op "test_broken": read: EOF)", false},
      {"argument reader failure",
       R"([{"op": "test_attach", "args": {"uname": 5}}])",
       false, 1, R"(op "test_attach": arg "uname": want string, got float64)", false},
      {"unknown fid ID",
       R"([{"op": "test_walk", "args": {"from": 9, "names": []}}])",
       false, 1, R"(op "test_walk": no styx fid with id 9 (clunked or never registered?))", false},
      {"shadowing: error, type and type_name come from the loop",
       R"([{"op": "test_shadow", "expect": {"error": "", "type": 125, "type_name": "Rstat", "extra": 1}}])",
       true, 0, "", false},
      {"assert sees the reply of an earlier step",
       R"([{"op": "test_refuse"}, {"op": "test_echo"},
           {"op": "assert", "expect": {"error": "", "type": 107, "type_name": "Rerror"}}])",
       true, 0, "", false},
      {"a later save replaces an earlier one",
       R"([{"op": "test_echo", "args": {"v": 1}, "save": "s"},
           {"op": "test_echo", "args": {"v": 2}, "save": "s"},
           {"op": "assert", "expect": {"s.args.v": 2}}])",
       true, 0, "", false},
      {"shorthand for an operator outside the rule set",
       R"([{"op": "test_echo", "args": {"v": 1}, "save": "==="},
           {"op": "assert", "expect": {"===.args.v": 1}}])",
       true, 0, "", false},
      {"operator rule with extra keys is passed on and passes",
       R"([{"op": "assert", "expect": {"==": [1, 2], "note": "ignored"}}])",
       true, 0, "", false},
      {"a result's entries cover a saved value for their own step only",
       R"([{"op": "test_echo", "args": {"v": 1}, "save": "args"},
           {"op": "test_echo", "args": {"v": 2}, "expect": {"args.v": 2}},
           {"op": "test_refuse", "expect": {"error": "file not found"}},
           {"op": "assert", "expect": {"args.args.v": 1, "args.v": null, "error": ""}}])",
       true, 0, "", false},
      {"a saved value JSON cannot carry fails the judgement",
       R"([{"op": "test_nan", "save": "bad", "expect": {"error": ""}}, {"op": "assert"}])",
       false, 1, "expect eval: marshal data: json: unsupported value: NaN", true},
      {"an unsaved result JSON cannot carry fails its own step",
       R"([{"op": "test_nan", "expect": {"error": ""}}])",
       false, 1, "expect eval: marshal data: json: unsupported value: NaN", true},
      {"stops at the first failing step",
       R"([{"op": "assert", "expect": {"==": [1, 2]}}, {"op": "test_broken"}])",
       false, 1, "expect not satisfied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case keeps saved values, fid IDs and the last reply from leaking into
    // the next one; the "unknown fid ID" case needs ID 9 to be unregistered.
    StyxSession s = NewStyxSession(nullptr, nullptr, &ScriptedOps());
    TestOutcome out = s.RunTest(NewRunnable(c.name, "", "", Steps(c.steps)));
    EXPECT_EQ(out.Passed, c.passed);
    EXPECT_EQ(out.FailedStep, c.failed_step);
    EXPECT_EQ(out.Reason, c.reason);
    // Expect and Data are filled together, when the judging is what failed. A failed interpolation
    // or operation leaves both unset.
    EXPECT_EQ(!out.Expect.empty(), c.from_expect);
    EXPECT_EQ(out.Data.is_object(), c.from_expect);
    if (!c.passed) {
      // The failing step is recorded and nothing after it is, so a failure at step 2 leaves two
      // records.
      EXPECT_EQ(out.Steps.size(), static_cast<size_t>(c.failed_step));
    }
  }
}

// The runs share one session, so what one leaves in Saved is there for the next: the third run's
// data still holds n, set before the second.
TEST_F(StepLoopTest, FailedStepRecords) {
  StyxSession s = NewStyxSession(nullptr, nullptr, &ScriptedOps());
  // Interpolation failed: only the operation and the save name are recorded.
  TestOutcome out = s.RunTest(NewRunnable("t", "", "", Steps(R"([
    {"op": "test_echo", "args": {"fid": "{{/nothing}}"}, "save": "x"}])")));
  ASSERT_EQ(out.Steps.size(), 1u);
  EXPECT_EQ(out.Steps[0].Op, "test_echo");
  // This is the name the step asked for; it does not mean that a value was stored.
  EXPECT_EQ(out.Steps[0].Saved, "x");
  EXPECT_TRUE(out.Steps[0].Args.empty());
  EXPECT_TRUE(out.Steps[0].Result.is_absent());

  // The operation failed: its interpolated arguments are kept, nothing else.
  s.Saved["n"] = Value(int64_t{4});
  out = s.RunTest(NewRunnable("t", "", "", Steps(R"([
    {"op": "test_broken", "args": {"fid": "{{/n}}"}, "save": "y"}])")));
  ASSERT_EQ(out.Steps.size(), 1u);
  EXPECT_EQ(out.Steps[0].Args.at("fid"), Value(int64_t{4}));
  EXPECT_TRUE(out.Steps[0].Result.is_absent());
  // Errno holds only a refusal's name. An operation's error goes into the outcome's Reason.
  EXPECT_EQ(out.Steps[0].Errno, "");
  EXPECT_FALSE(s.Saved.contains("y"));

  // The expectation failed: the step is complete, and Expect and Data show
  // what was judged, with the loop's entries over the result's.
  s.Saved["error"] = Value("saved-error");
  s.Saved["keep"] = Value(true);
  out = s.RunTest(NewRunnable("t", "", "", Steps(R"([
    {"op": "test_shadow", "save": "sh", "expect": {"extra": 2}}])")));
  ASSERT_FALSE(out.Passed);
  ASSERT_EQ(out.Steps.size(), 1u);
  EXPECT_EQ(out.Steps[0].Result.Find("extra")->as_number(), 1.0);
  EXPECT_EQ(out.Expect, J(R"({"extra": 2})").as_object());
  // A reference into out, so it has to be read before out is assigned again below.
  const Value& d = out.Data;
  // Both "saved-error" and the result's "from-result" lose to the empty name the loop sets for a
  // step that was not refused.
  EXPECT_EQ(*d.Find("error"), Value(""));
  EXPECT_EQ(*d.Find("type"), Value(int64_t{125}));
  EXPECT_EQ(*d.Find("type_name"), Value("Rstat"));
  EXPECT_EQ(*d.Find("extra"), Value(1.0));
  EXPECT_EQ(*d.Find("keep"), Value(true));
  EXPECT_EQ(*d.Find("n"), Value(int64_t{4}));
  EXPECT_EQ(*d.Find("sh"), out.Steps[0].Result);  // saved before judging

  // A refused step records its error name.
  out = s.RunTest(NewRunnable("t", "", "", Steps(R"([
    {"op": "test_refuse", "expect": {"error": "other"}}])")));
  ASSERT_EQ(out.Steps.size(), 1u);
  EXPECT_EQ(out.Steps[0].Errno, "file not found");
  EXPECT_EQ(*out.Data.Find("error"), Value("file not found"));
}

// The rule uses an operator the evaluator does not know, so there is no verdict at all. That
// counts as a failed step, and Expect and Data are still filled in.
TEST_F(StepLoopTest, ExpectationThatCannotBeEvaluated) {
  StyxSession s = NewStyxSession(nullptr, nullptr, &ScriptedOps());
  TestOutcome out = s.RunTest(NewRunnable("t", "", "", Steps(R"([
    {"op": "test_echo", "expect": {"==": [{"no_such_op": 1}, 1]}}])")));
  ASSERT_FALSE(out.Passed);
  // rfind with position 0 tests for a prefix. The rest of the message is the evaluator's wording
  // and is left open.
  EXPECT_EQ(out.Reason.rfind("expect eval: ", 0), 0u) << out.Reason;
  EXPECT_FALSE(out.Expect.empty());
  EXPECT_TRUE(out.Data.is_object());
}

// The two strings are joined with nothing between them, so this also checks that the constant
// brings its own space before the dash.
TEST(StepLoopHintTest, DotlHint) {
  EXPECT_EQ(std::string("interpolation: x") + std::string(kDotlInterpolationHint),
            "interpolation: x \u2014 this step needed a value an earlier step never saved. That "
            "earlier reply passed its own check but was incomplete for later use; re-read the "
            "earlier step's result in the list above for what is missing");
}

}  // namespace
}  // namespace corvin
