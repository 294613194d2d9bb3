/*
 * Decides whether a step met its expectation. Desugar turns the fixture's object into a JSON Logic
 * rule, EvalExpect encodes rule and data as JSON, the shared evaluator applies one to the other,
 * and Passes reduces the result to a yes or no. When the answer is no, reasonFor words the failure
 * from the expectation's keys and the error name. The evaluator also carries a "split" operator,
 * defined here, whose arguments are rendered as text first.
 */
#include "interp/expect.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "interp/utf8_text.h"

namespace corvin {

namespace {

// A name in this table cannot serve as a shorthand data key, so adding one changes how existing
// expectations with that key are read. Keep the array size equal to the number of names: a spare
// slot would be an empty name, and "" would then count as an operator.
constexpr std::array<std::string_view, 34> kOperatorNames = {
    "==",  "!=",  "<",      "<=",     ">",   ">=",    "and",    "or",     "not",
    "!",   "!!",  "if",     "?:",     "var", "in",    "length", "log",    "cat",
    "substr", "split", "+", "-",      "*",   "/",     "%",      "min",    "max",
    "merge",  "map",   "filter", "reduce", "all", "some", "none",
};

Value Equals(const std::string& key, const Value& want) {
  return Value(Object{{"==", Value(List{Value(Object{{"var", Value(key)}}), want})}});
}

// Text passes by being non-empty, so "0" and "false" pass, while -0.0 equals 0 and fails.
bool Passes(const nlohmann::json& r) {
  switch (r.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return r.get<bool>();
    case nlohmann::json::value_t::string:
      return !r.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::number_integer:
      return r.get<int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return r.get<uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return r.get<double>() != 0;
    default:
      return true;  // every list and object, empty ones included
  }
}

nlohmann::json StringList(std::vector<std::string> pieces) {
  nlohmann::json out = nlohmann::json::array();
  for (std::string& p : pieces) out.push_back(std::move(p));
  return out;
}

}  // namespace

bool IsOperatorName(std::string_view name) {
  return std::ranges::find(kOperatorNames, name) != kOperatorNames.end();
}

Value Desugar(const Object& expect) {
  if (expect.empty()) return Value(true);
  // One operator key is enough to keep the whole object as a rule, whatever other keys stand
  // beside it.
  for (const auto& [k, v] : expect) {
    if (IsOperatorName(k)) return Value(expect);
  }
  if (expect.size() == 1) {
    const auto& [k, v] = *expect.begin();
    return Equals(k, v);
  }
  List all;
  all.reserve(expect.size());
  for (const auto& [k, v] : expect) all.push_back(Equals(k, v));
  return Value(Object{{"and", Value(std::move(all))}});
}

// Walks lists and objects itself so that a non-finite number is found at any depth. The first one
// ends the walk, and its message does not say where it was.
Result<nlohmann::json> EncodeForEval(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNumber: {
      double d = v.as_number();
      if (std::isnan(d)) return Fail("json: unsupported value: NaN");
      if (std::isinf(d)) return Fail(d > 0 ? "json: unsupported value: +Inf"
                                           : "json: unsupported value: -Inf");
      return nlohmann::json(d);
    }
    case Value::Kind::kList: {
      nlohmann::json a = nlohmann::json::array();
      for (const Value& e : v.as_list()) {
        Result<nlohmann::json> j = EncodeForEval(e);
        if (!j) return j;
        a.push_back(std::move(*j));
      }
      return a;
    }
    case Value::Kind::kObject: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, e] : v.as_object()) {
        Result<nlohmann::json> j = EncodeForEval(e);
        if (!j) return j;
        o[k] = std::move(*j);
      }
      return o;
    }
    default:
      return ToJson(v);
  }
}

Result<bool> EvalExpectJson(const nlohmann::json& rule, const nlohmann::json& data) {
  Result<nlohmann::json> r = ExpectEvaluator().Apply(rule, data);
  if (!r) return std::unexpected(r.error());
  return Passes(*r);
}

Result<bool> EvalExpect(const Value& rule, const Value& data) {
  Result<nlohmann::json> rj = EncodeForEval(rule);
  // The rule is encoded first, so when both sides hold a bad number the rule is the one reported.
  if (!rj) return std::unexpected(rj.error().Wrap("marshal rule"));
  Result<nlohmann::json> dj = EncodeForEval(data);
  if (!dj) return std::unexpected(dj.error().Wrap("marshal data"));
  return EvalExpectJson(*rj, *dj);
}

// Looks only at the top-level keys of the expectation; an "error" read through {"var": "error"}
// inside a rule does not count as expecting one.
std::string reasonFor(std::string_view /*op*/, const Object& /*args*/, std::string_view /*save*/,
                      const Object& expect, std::string_view errname) {
  bool wants_error = expect.contains("error");
  if (wants_error && errname.empty()) return "expected error, got success";
  if (!wants_error && !errname.empty()) return fmt::format("unexpected errno {}", errname);
  return "expect not satisfied";
}

std::string jsonLogicString(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return FormatFloatPlain(v.get<double>());
    default:
      return FormatValue(FromJson(v));
  }
}

Result<nlohmann::json> opSplit(const nlohmann::json& args) {
  if (!args.is_array()) return StringList(SplitFields(jsonLogicString(args)));
  if (args.empty()) return nlohmann::json::array();
  std::string s = jsonLogicString(args[0]);
  if (args.size() == 1) return StringList(SplitFields(s));
  std::string sep = jsonLogicString(args[1]);
  // An empty separator must not reach the loop below: find would match at pos each time and pos
  // would never advance.
  if (sep.empty()) return StringList(SplitFields(s));
  std::vector<std::string> pieces;
  size_t pos = 0;
  // For ",a," and ",": a match at 0 gives "" and pos 1, a match at 2 gives "a" and pos 3, then the
  // tail from 3 gives the last "". pos never passes the end of s, so the final substr is valid
  // even when the text ends in a separator.
  while (true) {
    size_t at = s.find(sep, pos);
    if (at == std::string::npos) break;
    pieces.push_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
  pieces.push_back(s.substr(pos));
  return StringList(std::move(pieces));
}

const jsonlogic::Evaluator& ExpectEvaluator() {
  // The object is never deleted, so code running during process exit can still use it. "split" is
  // registered before the pointer is set, so no caller gets an evaluator without it.
  static const jsonlogic::Evaluator* const ev = [] {
    auto* e = new jsonlogic::Evaluator();
    e->AddOperator("split", opSplit);
    return e;
  }();
  return *ev;
}

}  // namespace corvin
