#include "jsonlogic/evaluator.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvin::jsonlogic {
namespace {

using json = nlohmann::json;

// The vectors published for every JSON Logic implementation.
TEST(EvaluatorTest, SharedVectors) {
  std::ifstream in(CORVIN_SOURCE_DIR "/src/jsonlogic/testdata/tests.json");
  ASSERT_TRUE(in) << "cannot open the JSON Logic test vectors";
  json cases = json::parse(in);
  ASSERT_TRUE(cases.is_array());

  Evaluator ev;
  std::string section = "(start)";
  int ran = 0;
  for (const json& c : cases) {
    if (c.is_string()) {
      section = c.get<std::string>();
      continue;
    }
    ASSERT_TRUE(c.is_array() && c.size() == 3) << c.dump();
    ++ran;
    const json& rule = c[0];
    const json& data = c[1];
    const json& want = c[2];
    auto got = ev.Apply(rule, data);
    ASSERT_TRUE(got.has_value()) << section << ": " << rule.dump() << " over " << data.dump()
                                 << ": " << got.error().message();
    // nlohmann's equality compares integers and doubles by value.
    EXPECT_EQ(*got, want) << section << ": " << rule.dump() << " over " << data.dump();

    // The text interface must agree with the value interface.
    auto text = ev.ApplyText(rule.dump(), data.dump());
    ASSERT_TRUE(text.has_value()) << rule.dump() << ": " << text.error().message();
    EXPECT_EQ(json::parse(*text), want) << rule.dump() << " as text gave " << *text;
  }
  ASSERT_GT(ran, 0);
  std::cout << "JSON Logic vectors run: " << ran << "\n";
}

struct Case {
  const char* rule;
  const char* data;
  const char* want;  // compact JSON text from ApplyText
};

// Behaviour the shared vectors leave out; results are compared as text, so
// these also pin how results are written.
TEST(EvaluatorTest, BeyondTheVectors) {
  const std::vector<Case> cases = {
      // Loose equality follows JavaScript for every pair of JSON types.
      {R"({"==":[null,0]})", "{}", "false"},
      {R"({"==":[null,null]})", "{}", "true"},
      {R"({"==":[{"var":"nope"},null]})", "{}", "true"},
      {R"({"==":["",0]})", "{}", "true"},
      {R"({"==":[" 1.5 ",1.5]})", "{}", "true"},
      {R"({"==":["0x10",16]})", "{}", "true"},
      {R"({"==":["abc",0]})", "{}", "false"},
      {R"({"==":[true,"1"]})", "{}", "true"},
      {R"({"==":[false,"0"]})", "{}", "true"},
      {R"({"==":[[],false]})", "{}", "true"},
      {R"({"==":[[1],1]})", "{}", "true"},
      {R"({"==":[[1,2],"1,2"]})", "{}", "true"},
      {R"({"==":[1,1.0]})", "{}", "true"},
      // Lists and objects are equal when their contents are.
      {R"({"==":[{"var":"l"},[1,"a"]]})", R"({"l":[1,"a"]})", "true"},
      {R"({"===":[{"var":"o"},{"merge":[]}]})", R"({"o":[]})", "true"},
      {R"({"!=":[[1],[2]]})", "{}", "true"},
      {R"({"===":[1,1.0]})", "{}", "true"},
      {R"({"===":[null,null]})", "{}", "true"},
      {R"({"!==":[null,false]})", "{}", "true"},
      // Relational comparison: two texts compare as text, anything else as numbers.
      {R"({"<":["10","9"]})", "{}", "true"},
      {R"({"<":[10,"9"]})", "{}", "false"},
      {R"({"<":[null,1]})", "{}", "true"},
      {R"({"<":["abc",1]})", "{}", "false"},
      {R"({">=":["abc",1]})", "{}", "false"},
      {R"({"<=":[1,1,1]})", "{}", "true"},
      {R"({"<":[9007199254740992,9007199254740993]})", "{}", "true"},
      // Arithmetic keeps integers exact and coerces the way JavaScript does.
      {R"({"+":[9007199254740993,1]})", "{}", "9007199254740994"},
      {R"({"+":["3.5",1]})", "{}", "4.5"},
      {R"({"+":["12abc"]})", "{}", "12"},
      {R"({"+":"abc"})", "{}", "null"},
      {R"({"+":[]})", "{}", "0"},
      {R"({"-":2})", "{}", "-2"},
      {R"({"-":["5",true]})", "{}", "4"},
      {R"({"*":[9223372036854775807,2]})", "{}", "1.8446744073709552e+19"},
      {R"({"/":[1,0]})", "{}", "null"},
      {R"({"/":[1,4]})", "{}", "0.25"},
      {R"({"%":[-7,2]})", "{}", "-1"},
      {R"({"%":[7.5,2]})", "{}", "1.5"},
      {R"({"%":[1,0]})", "{}", "null"},
      {R"({"min":[3,"1",2]})", "{}", "1"},
      {R"({"max":[1,"x"]})", "{}", "null"},
      // cat writes numbers as JavaScript does and null as nothing.
      {R"({"cat":[1.0,"|",0.5,"|",1e21,"|",1e-7,"|",123456789012.5,"|",-0.0]})", "{}",
       R"("1|0.5|1e+21|1e-7|123456789012.5|0")"},
      {R"({"cat":[true,null,[1,[2,3]],{"merge":[]}]})", "{}", R"("true1,2,3")"},
      {R"({"cat":[{"var":"o"}]})", R"({"o":{"a":1}})", R"("[object Object]")"},
      // substr counts characters, not bytes.
      {R"({"substr":["héllo",1,3]})", "{}", R"("éll")"},
      {R"({"substr":["héllo",-2]})", "{}", R"("lo")"},
      {R"({"substr":["abc",10]})", "{}", R"("")"},
      {R"({"substr":["abc",1,-5]})", "{}", R"("")"},
      // in: text searches the needle's text; lists use strict equality.
      {R"({"in":[1,"a1b"]})", "{}", "true"},
      {R"({"in":["1",[1,2]]})", "{}", "false"},
      {R"({"in":["a",null]})", "{}", "false"},
      {R"({"in":["",""]})", "{}", "false"},
      // var: a null found at the end of the path is a value, a missing step is not.
      {R"({"var":["a",5]})", R"({"a":null})", "null"},
      {R"({"var":["a.b",5]})", R"({"a":null})", "5"},
      {R"({"var":"x.01"})", R"({"x":[1,2]})", "null"},
      {R"({"var":"x.1"})", R"({"x":[1,2]})", "2"},
      {R"({"var":"a.b"})", R"({"a":"text"})", "null"},
      {R"({"missing":["a","b"]})", R"({"a":"","b":0})", R"(["a"])"},
      {R"({"missing_some":[0,["a"]]})", "{}", "[]"},
      // and / or with nothing to decide give null.
      {R"({"and":[]})", "{}", "null"},
      {R"({"or":[]})", "{}", "null"},
      // Iteration over something that is not a list.
      {R"({"all":[{"var":"x"},true]})", R"({"x":5})", "false"},
      {R"({"some":[{"var":"x"},true]})", "{}", "false"},
      {R"({"none":[{"var":"x"},true]})", "{}", "true"},
      {R"({"filter":["abc",true]})", "{}", "[]"},
      {R"({"reduce":[null,{"var":"current"},7]})", "{}", "7"},
      {R"({"reduce":[[1,2],{"var":"current"}]})", "{}", "2"},
      // not and length.
      {R"({"not":[[]]})", "{}", "true"},
      {R"({"not":"x"})", "{}", "false"},
      {R"({"length":"héllo"})", "{}", "5"},
      {R"({"length":[[1,2,3]]})", "{}", "3"},
      {R"({"length":{"var":"l"}})", R"({"l":[]})", "0"},
      {R"({"log":[{"var":"a"}]})", R"({"a":[1]})", "[1]"},
      {R"({"log":[]})", "{}", "null"},
      // Only an object with exactly one key is a rule.
      {R"({"==":[1,2],"x":{"var":"a"}})", R"({"a":1})", R"({"==":[1,2],"x":{"var":"a"}})"},
      {R"({})", "{}", "{}"},
      {R"([{"var":"a"},{"x":1,"y":2}])", R"({"a":"<&>"})", R"(["<&>",{"x":1,"y":2}])"},
      // Operator names are case-sensitive; the rule's own value is data.
      {R"({"if":[{"var":"c"},{"var":"t"},"no"]})", R"({"c":"0","t":{"deep":[1]}})",
       R"({"deep":[1]})"},
  };
  Evaluator ev;
  for (const Case& c : cases) {
    auto got = ev.ApplyText(c.rule, c.data);
    ASSERT_TRUE(got.has_value()) << c.rule << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.rule << " over " << c.data;
  }
}

TEST(EvaluatorTest, Errors) {
  struct ErrorCase {
    std::string rule;
    std::string data;
    std::string want;  // the whole error text
  };
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += R"({"!":)";
  deep += "true";
  deep += std::string(5000, '}');
  const std::vector<ErrorCase> cases = {
      {R"({"nope":[1]})", "{}", "unrecognized operation nope"},
      {R"({"IF":[true,1]})", "{}", "unrecognized operation IF"},
      // Unknown operators are found wherever they are nested.
      {R"({"and":[true,{"cat":[{"bogus":1}]}]})", "{}", "unrecognized operation bogus"},
      {R"([1,{"bogus":1}])", "{}", "unrecognized operation bogus"},
      {R"({"map":[[1,2]]})", "{}", "map: want a list and a rule"},
      {R"({"filter":[]})", "{}", "filter: want a list and a rule"},
      {R"({"all":[[1]]})", "{}", "all: want a list and a rule"},
      {R"({"reduce":[[1]]})", "{}", "reduce: want a list and a rule"},
      {R"({"missing_some":[1,"a"]})", "{}", "missing_some: want [count, [keys]]"},
      {R"({"*":[]})", "{}", "*: no arguments"},
      {R"({"length":5})", "{}", "length: want a string or a list, got number"},
      {R"({"length":[]})", "{}", "length: want a string or a list, got nothing"},
      {deep, "{}", "rule nested too deeply"},
  };
  Evaluator ev;
  for (const ErrorCase& c : cases) {
    auto got = ev.ApplyText(c.rule, c.data);
    ASSERT_FALSE(got.has_value()) << c.rule.substr(0, 80) << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.rule.substr(0, 80);
  }

  // An error in a branch that is not taken does not matter.
  auto skipped = ev.ApplyText(R"({"if":[true,1,{"nope":[]}]})", "{}");
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
  EXPECT_EQ(*skipped, "1");
  auto short_circuit = ev.ApplyText(R"({"or":[1,{"nope":[]}]})", "{}");
  ASSERT_TRUE(short_circuit.has_value()) << short_circuit.error().message();
  EXPECT_EQ(*short_circuit, "1");

  auto bad_rule = ev.ApplyText("{", "{}");
  ASSERT_FALSE(bad_rule.has_value());
  EXPECT_TRUE(bad_rule.error().message().starts_with("parse rule: ")) << bad_rule.error().message();
  auto bad_data = ev.ApplyText("true", "[1,");
  ASSERT_FALSE(bad_data.has_value());
  EXPECT_TRUE(bad_data.error().message().starts_with("parse data: ")) << bad_data.error().message();
}

TEST(EvaluatorTest, RegisteredOperatorGetsEvaluatedArguments) {
  Evaluator ev;
  ev.AddOperator("echo", [](const json& args) -> Result<json> { return args; });
  ev.AddOperator("refuse", [](const json&) -> Result<json> { return Fail("refused"); });
  ev.AddOperator("throws", [](const json& args) -> Result<json> { return args.at(7); });
  // A registered operator replaces a built-in of the same name.
  ev.AddOperator("cat", [](const json&) -> Result<json> { return json("mine"); });

  const std::vector<Case> cases = {
      {R"({"echo":[{"var":"a"},{"+":[1,2]},"x"]})", R"({"a":[1]})", R"([[1],3,"x"])"},
      {R"({"echo":{"var":"a"}})", R"({"a":[1]})", "[1]"},
      {R"({"echo":{"var":"a"}})", R"({"a":5})", "5"},
      {R"({"echo":[{"var":"a"}]})", R"({"a":5})", "[5]"},
      {R"({"echo":[]})", "{}", "[]"},
      {R"({"echo":"s"})", "{}", R"("s")"},
      {R"({"some":[{"echo":[1,2]},{"==":[{"var":""},2]}]})", "{}", "true"},
      {R"({"cat":["a","b"]})", "{}", R"("mine")"},
  };
  for (const Case& c : cases) {
    auto got = ev.ApplyText(c.rule, c.data);
    ASSERT_TRUE(got.has_value()) << c.rule << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.rule << " over " << c.data;
  }

  auto refused = ev.ApplyText(R"({"and":[true,{"refuse":1}]})", "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "refused");
  // An exception thrown by a registered operator becomes an error.
  auto thrown = ev.Apply(json::parse(R"({"throws":[1]})"), json::object());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_TRUE(thrown.error().message().starts_with("throws: ")) << thrown.error().message();
  // An error while evaluating the arguments stops before the operator runs.
  auto inner = ev.ApplyText(R"({"echo":[{"nope":1}]})", "{}");
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message(), "unrecognized operation nope");
}

TEST(TruthyTest, Table) {
  struct T {
    json value;
    bool want;
  };
  const std::vector<T> table = {
      {json(nullptr), false},
      {json(false), false},
      {json(true), true},
      {json(0), false},
      {json(0u), false},
      {json(0.0), false},
      {json(-0.0), false},
      {json(std::nan("")), false},
      {json(1), true},
      {json(-1), true},
      {json(0.1), true},
      {json(""), false},
      {json("0"), true},
      {json("false"), true},
      {json::array(), false},
      {json::array({0}), true},
      {json::object(), true},
      {json::object({{"a", nullptr}}), true},
  };
  for (const T& t : table) EXPECT_EQ(Truthy(t.value), t.want) << t.value.dump();
}

}  // namespace
}  // namespace corvin::jsonlogic
