// A JSON Logic evaluator: rules are JSON values, evaluated against JSON data
// with the loose, JavaScript-flavoured semantics the rule language was
// defined with. The evaluator is built once, given any program-defined
// operators, and is then read-only: Apply may be called from any thread.
#ifndef CORVIN_JSONLOGIC_EVALUATOR_H_
#define CORVIN_JSONLOGIC_EVALUATOR_H_

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvin::jsonlogic {

// Arguments arrive already evaluated: a list when the rule gave a list,
// otherwise the single value.
using Operator = std::function<corvin::Result<nlohmann::json>(const nlohmann::json& args)>;

class Evaluator {
 public:
  Evaluator();  // knows every standard operator

  // A program-defined operator; it takes precedence over a built-in of the
  // same name. Register before the evaluator is shared between threads.
  void AddOperator(std::string name, Operator op);

  corvin::Result<nlohmann::json> Apply(const nlohmann::json& rule,
                                       const nlohmann::json& data) const;

  // Rule and data as JSON text in, result as compact JSON text out.
  corvin::Result<std::string> ApplyText(std::string_view rule, std::string_view data) const;

 private:
  corvin::Result<nlohmann::json> Eval(const nlohmann::json& rule, const nlohmann::json& data,
                                      int depth) const;
  corvin::Result<nlohmann::json> EvalControl(std::string_view name,
                                             std::span<const nlohmann::json> operands,
                                             const nlohmann::json& data, int depth,
                                             bool* handled) const;

  std::map<std::string, Operator, std::less<>> custom_;
};

// JSON Logic truthiness: null, false, 0, NaN, "" and [] are false; everything
// else, "0" and {} included, is true.
bool Truthy(const nlohmann::json& v);

}  // namespace corvin::jsonlogic

#endif  // CORVIN_JSONLOGIC_EVALUATOR_H_
