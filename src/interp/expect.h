// Judging a step: turning a fixture's expectation into a JSON Logic rule and
// evaluating it over the step's data.
#ifndef CORVIN_INTERP_EXPECT_H_
#define CORVIN_INTERP_EXPECT_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/value.h"
#include "jsonlogic/evaluator.h"

namespace corvin {

// One of the 34 operator names that mark an expectation as a rule already.
bool IsOperatorName(std::string_view name);

// An absent or empty expectation is the rule true; one with an operator key
// is a rule as it stands; otherwise every key k with value v becomes
// {"==": [{"var": k}, v]}, several of them joined under "and".
Value Desugar(const Object& expect);

// A value in the JSON form the evaluator reads. Fails only on a non-finite
// number, which JSON cannot carry ("json: unsupported value: NaN").
Result<nlohmann::json> EncodeForEval(const Value& v);

// Evaluates rule over data. A pass is true, or any result other than null,
// false, "" and 0 (an empty list or object passes). Errors: "marshal rule: ",
// "marshal data: " and the evaluator's own.
Result<bool> EvalExpect(const Value& rule, const Value& data);
// The same over rule and data already in JSON form.
Result<bool> EvalExpectJson(const nlohmann::json& rule, const nlohmann::json& data);

// Why an expectation that evaluated to false failed.
std::string reasonFor(std::string_view op, const Object& args, std::string_view save,
                      const Object& expect, std::string_view errname);

// The text form "split" works on: null as "", booleans as true/false, strings
// as they are, numbers in plain decimal (never exponent form), anything else
// in the default text form.
std::string jsonLogicString(const nlohmann::json& v);

// The "split" operator over its evaluated arguments: [s] or a bare value
// splits s into white-space separated fields; [s, sep] splits s at every sep
// (empty pieces kept), or into fields when sep is empty.
Result<nlohmann::json> opSplit(const nlohmann::json& args);

// The evaluator expectations run on, with "split" registered; built once.
const jsonlogic::Evaluator& ExpectEvaluator();

}  // namespace corvin

#endif  // CORVIN_INTERP_EXPECT_H_
