/*
 * Follows an expectation through its stages: recognising operators, desugaring, encoding,
 * evaluating and wording the failure. Most tests are tables that build values directly, and the
 * rule tests chain Desugar into EvalExpect as one path. The "split" cases go through the shared
 * evaluator with JSON text, so its registration and the evaluation of its arguments are covered
 * along with the splitting itself.
 */
#include "interp/expect.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvin {
namespace {

using nlohmann::json;

Value Var(const char* k) { return Value(Object{{"var", Value(k)}}); }
// Builds the comparison that Desugar is expected to produce for one shorthand key.
Value Eq(const char* k, Value v) { return Value(Object{{"==", Value(List{Var(k), std::move(v)})}}); }

TEST(ExpectTest, OperatorNames) {
  for (const char* op : {"==", "!=", "<", "<=", ">", ">=", "and", "or", "not", "!", "!!", "if",
                         "?:", "var", "in", "length", "log", "cat", "substr", "split", "+", "-",
                         "*", "/", "%", "min", "max", "merge", "map", "filter", "reduce", "all",
                         "some", "none"}) {
    EXPECT_TRUE(IsOperatorName(op)) << op;
  }
  // These are taken as data keys even where they resemble operators, so an expectation using one
  // is compared with the step's data instead of being run as a rule.
  for (const char* other : {"===", "!==", "missing", "missing_some", "type", "error", ""}) {
    EXPECT_FALSE(IsOperatorName(other)) << other;
  }
}

TEST(ExpectTest, Desugar) {
  struct Case {
    Object in;
    Value want;
  };
  // Serves as both input and expected output: an object with an operator key must come back
  // unchanged, extra key included.
  const Object rule_with_extra{{"==", Value(List{Value(1.0), Value(2.0)})}, {"x", Value(1.0)}};
  const std::vector<Case> cases = {
      {{}, Value(true)},
      {{{"error", Value("ENOENT")}}, Eq("error", Value("ENOENT"))},
      {{{"qid.type", Value(128.0)}}, Eq("qid.type", Value(128.0))},
      // "===" is not one of the rule operators: it is a data key like any other.
      {{{"===", Value(5.0)}}, Eq("===", Value(5.0))},
      {{{"some", Value(List{})}}, Value(Object{{"some", Value(List{})}})},
      {rule_with_extra, Value(rule_with_extra)},
      {{{"error", Value("")}, {"type_name", Value("Rwalk")}},
       Value(Object{{"and", Value(List{Eq("error", Value("")), Eq("type_name", Value("Rwalk"))})}})},
  };
  // The comparisons under "and" are matched as a list, so they must follow the iteration order of
  // the expectation's keys.
  for (const Case& c : cases) EXPECT_EQ(Desugar(c.in), c.want) << FormatValue(Value(c.in));
}

TEST(ExpectTest, EvalExpectTruthiness) {
  struct Case {
    Value result;
    bool pass;
  };
  const std::vector<Case> cases = {
      {Value(true), true},      {Value(false), false},  {Value(), false},
      {Value(0.0), false},      {Value(-0.0), false},   {Value(int64_t{0}), false},
      {Value(""), false},       {Value("0"), true},     {Value("false"), true},
      {Value(0.5), true},       {Value(int64_t{-1}), true},
      {Value(List{}), true},    {Value(Object{}), true},
  };
  for (const Case& c : cases) {
    // The rule is just a lookup of "r", so its result is the value under test and nothing but the
    // pass decision is exercised.
    Result<bool> got = EvalExpect(Var("r"), Value(Object{{"r", c.result}}));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.pass) << MarshalJson(c.result);
  }
}

TEST(ExpectTest, EvalExpectRules) {
  const Value data(Object{{"error", Value("")},
                          {"type_name", Value("Rwalk")},
                          {"qids", Value(List{Value(1.0), Value(2.0)})},
                          {"walk", Value(Object{{"fid", Value(int64_t{3})}})},
                          {"===", Value(5.0)}});
  struct Case {
    Object expect;
    bool pass;
  };
  // The two-key cases show that every key must match: with the right type_name, the wrong error
  // name still fails the step. In the "<" case the lookup gives 3, and 1 < 3 holds.
  const std::vector<Case> cases = {
      {{}, true},
      {{{"type_name", Value("Rwalk")}}, true},
      {{{"type_name", Value("Rread")}}, false},
      {{{"type_name", Value("Rwalk")}, {"error", Value("")}}, true},
      {{{"type_name", Value("Rwalk")}, {"error", Value("ENOENT")}}, false},
      {{{"walk.fid", Value(3.0)}}, true},  // dotted keys reach into results; 3 == 3.0
      {{{"===", Value(5.0)}}, true},       // shorthand, compares the entry named "==="
      {{{"===", Value(6.0)}}, false},
      {{{"<", Value(List{Value(1.0), Var("walk.fid")})}}, true},
      // A rule with extra keys is a plain object to the evaluator, and objects pass.
      {{{"==", Value(List{Value(1.0), Value(2.0)})}, {"x", Value(1.0)}}, true},
  };
  for (const Case& c : cases) {
    // Desugaring first makes each row behave as it would when written in a fixture.
    Result<bool> got = EvalExpect(Desugar(c.expect), data);
    ASSERT_TRUE(got.has_value()) << MarshalJson(Value(c.expect)) << ": " << got.error().message();
    EXPECT_EQ(*got, c.pass) << MarshalJson(Value(c.expect));
  }
}

TEST(ExpectTest, EvalExpectErrors) {
  Value nan(std::numeric_limits<double>::quiet_NaN());
  Result<bool> r = EvalExpect(Value(true), Value(Object{{"x", nan}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "marshal data: json: unsupported value: NaN");

  // Here the bad number sits inside the list of a comparison, so it is found only because encoding
  // descends into nested values. The prefix tells the rule from the data.
  r = EvalExpect(Eq("x", Value(-std::numeric_limits<double>::infinity())), Value(Object{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "marshal rule: json: unsupported value: -Inf");

  // The evaluator's own complaint comes back as it is.
  Value bad(Object{{"==", Value(List{Value(Object{{"no_such_op", Value(1.0)}}), Value(1.0)})}});
  r = EvalExpect(bad, Value(Object{}));
  ASSERT_FALSE(r.has_value());
  // Only the operator's name is looked for, since the rest of the wording belongs to the
  // evaluator.
  EXPECT_NE(r.error().message().find("no_such_op"), std::string::npos) << r.error().message();
}

// When an error was expected and one came, the reason stays general even if the names differ, as
// with ENOENT and EACCES. Without an "error" key the name is inserted as given, so free text such
// as "file not found" appears unchanged.
TEST(ExpectTest, ReasonFor) {
  struct Case {
    Object expect;
    std::string errname;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"error", Value("ENOENT")}}, "", "expected error, got success"},
      {{{"error", Value("")}, {"x", Value(1.0)}}, "", "expected error, got success"},
      {{{"error", Value("ENOENT")}}, "EACCES", "expect not satisfied"},
      {{{"error", Value("")}}, "EACCES", "expect not satisfied"},
      {{{"type_name", Value("Rwalk")}}, "file not found", "unexpected errno file not found"},
      {{{"type_name", Value("Rwalk")}}, "", "expect not satisfied"},
      {{}, "ENOENT", "unexpected errno ENOENT"},
  };
  for (const Case& c : cases) {
    // The operation, arguments and save name are fixed because they have no influence on the
    // reason.
    EXPECT_EQ(reasonFor("twalk", Object{}, "", c.expect, c.errname), c.want)
        << MarshalJson(Value(c.expect)) << " / " << c.errname;
  }
}

// Whole floats lose their fraction, so 3.0 reads "3", and neither 1e21 nor 0.00001 turns into
// exponent form. Containers take the default text form, with null as <nil> and keys sorted: "b"
// comes out before "k" although the input has them the other way round.
TEST(ExpectTest, JsonLogicString) {
  struct Case {
    json in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {json(nullptr), ""},
      {json(true), "true"},
      {json(false), "false"},
      {json("a b"), "a b"},
      {json(2.5), "2.5"},
      {json(3.0), "3"},
      {json(1e21), "1000000000000000000000"},
      {json(0.00001), "0.00001"},
      {json(-7), "-7"},
      {json::parse(R"([1, "a", null])"), "[1 a <nil>]"},
      {json::parse(R"({"k": 1, "b": [true]})"), "map[b:[true] k:1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonLogicString(c.in), c.want) << c.in.dump();
}

// The same text splits differently by mode: "a  b" gives two fields without a separator, but an
// empty piece in the middle when split at " ". A separator need not be a string: the number 0 is
// rendered as "0", so "102030" becomes 1, 2, 3 and a final empty piece. Likewise true is split as
// the text "true" at "u". Arguments after the second are ignored, and a no-break space separates
// fields like any other white space.
TEST(ExpectTest, SplitOperator) {
  struct Case {
    const char* rule;
    const char* data;
    const char* want;
  };
  const std::vector<Case> cases = {
      // Without a separator: fields, no empty pieces.
      {R"({"split": ["  9P2000  9P2000.L \n"]})", "{}", R"(["9P2000","9P2000.L"])"},
      {R"({"split": [""]})", "{}", "[]"},
      {R"({"split": ["   "]})", "{}", "[]"},
      {R"({"split": ["a\u00a0b"]})", "{}", R"(["a","b"])"},
      {R"({"split": ["a b", ""]})", "{}", R"(["a","b"])"},
      {R"({"split": "x  y"})", "{}", R"(["x","y"])"},
      {R"({"split": []})", "{}", "[]"},
      {R"({"split": [null]})", "{}", "[]"},
      // With a separator: every piece, empty ones included.
      {R"({"split": ["a,,b", ","]})", "{}", R"(["a","","b"])"},
      {R"({"split": [",a,", ","]})", "{}", R"(["","a",""])"},
      {R"({"split": ["a  b", " "]})", "{}", R"(["a","","b"])"},
      {R"({"split": ["", ","]})", "{}", R"([""])"},
      {R"({"split": ["a::b::c", "::", "ignored"]})", "{}", R"(["a","b","c"])"},
      // Arguments are evaluated first and rendered as text.
      {R"({"split": [{"var": "v"}, "."]})", R"({"v": 2.5})", R"(["2","5"])"},
      {R"({"split": [{"var": "v"}]})", R"({"v": 1e21})", R"(["1000000000000000000000"])"},
      {R"({"split": [true, "u"]})", "{}", R"(["tr","e"])"},
      {R"({"split": [{"var": "n"}, 0]})", R"({"n": "102030"})", R"(["1","2","3",""])"},
  };
  for (const Case& c : cases) {
    // Applying the whole rule, rather than calling opSplit, lets {"var": ...} arguments be looked
    // up before the split.
    Result<json> got = ExpectEvaluator().Apply(json::parse(c.rule), json::parse(c.data));
    ASSERT_TRUE(got.has_value()) << c.rule << ": " << got.error().message();
    EXPECT_EQ(*got, json::parse(c.want)) << c.rule << " gave " << got->dump();
  }
}

TEST(ExpectTest, SplitInsideSomeAsFixturesUseIt) {
  // "some" is an operator name, so Desugar passes the object through as a rule. Inside the test
  // condition, {"var": ""} stands for the current element of the split list.
  Value rule = Desugar(Object{
      {"some", Value(List{Value(Object{{"split", Value(List{Var("ver.trimmed"), Value(" ")})}}),
                          Value(Object{{"==", Value(List{Var(""), Value("9P2000.L")})}})})}});
  // Nests the text one level down so that the dotted path "ver.trimmed" has to be followed.
  auto data = [](const char* s) {
    return Value(Object{{"ver", Value(Object{{"trimmed", Value(s)}})}});
  };
  // Splitting at the space gives "9P2000" and "9P2000.L", and the second satisfies the comparison.
  // In the next line neither piece equals "9P2000.L", because whole pieces are compared, not
  // prefixes.
  EXPECT_TRUE(*EvalExpect(rule, data("9P2000 9P2000.L")));
  EXPECT_FALSE(*EvalExpect(rule, data("9P2000 9P2000.u")));
}

}  // namespace
}  // namespace corvin
