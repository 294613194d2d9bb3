#include "interp/step_loop.h"

#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "interp/expect.h"
#include "interp/interpolate.h"

namespace corvin {

const std::string_view kDotlInterpolationHint =
    " \u2014 this step needed a value an earlier step never saved. That earlier reply passed its "
    "own check but was incomplete for later use; re-read the earlier step's result in the list "
    "above for what is missing";

const std::string_view kStyxInterpolationHint =
    " \u2014 this step needed a value an earlier step never saved. That earlier reply passed its "
    "own check but was incomplete for later use (most common: an Rwalk binds newfid, and saves "
    "its fid, ONLY when it carries exactly nwname qids \u2014 a 0-name clone walk must reply with "
    "0 qids)";

Runnable NewRunnable(std::string name, std::string description, std::string hint,
                     std::vector<RunnableStepInput> steps) {
  return Runnable{std::move(name), std::move(description), std::move(hint), std::move(steps)};
}

Runnable NewRunnable(std::string name, std::string description, std::string hint,
                     const std::vector<Step>& steps) {
  std::vector<RunnableStepInput> in;
  in.reserve(steps.size());
  for (const Step& s : steps) in.push_back({s.Op, s.Args, s.Save, s.Expect});
  return NewRunnable(std::move(name), std::move(description), std::move(hint), std::move(in));
}

namespace {

// The expectation data: saved values, then the result's entries over them,
// then the error name and the session kind's own entries over both.
Object BuildData(const Object& saved, const Value& result, const std::string& errname,
                 const Object& extra) {
  Object data = saved;
  if (result.is_object()) {
    for (const auto& [k, v] : result.as_object()) data.insert_or_assign(k, v);
  }
  data.insert_or_assign("error", Value(errname));
  for (const auto& [k, v] : extra) data.insert_or_assign(k, v);
  return data;
}

// The saved values in the evaluator's JSON form, kept beside the Object form
// for the whole test. Each value is encoded once, when it is saved; a step's
// own entries (its result, the error name, the session kind's extras) are laid
// over it for the evaluation and taken off again afterwards, so a step costs
// what its own reply costs however many values earlier steps saved.
class EncodedSaved {
 public:
  explicit EncodedSaved(const Object& saved) {
    for (const auto& [k, v] : saved) Put(k, v);
  }

  void Put(const std::string& key, const Value& v) {
    Result<nlohmann::json> j = EncodeForEval(v);
    if (j) {
      json_[key] = std::move(*j);
      unencodable_.erase(key);
    } else {
      // Kept out of the JSON form; every later step's data fails with this
      // error, as if the value were encoded afresh each time.
      json_.erase(key);
      unencodable_.insert_or_assign(key, j.error());
    }
  }

  // Evaluates rule over the saved values with result's entries, "error" and
  // extra's entries laid over them, in that order. Errors as EncodeForEval's
  // on the data, under "marshal data": the first saved value in key order
  // that cannot be encoded, then the first such entry of result and then of
  // extra; then the evaluator's own.
  Result<bool> Eval(const nlohmann::json& rule, const Value& result, const std::string& errname,
                    const Object& extra) {
    if (!unencodable_.empty()) {
      return std::unexpected(unencodable_.begin()->second.Wrap("marshal data"));
    }
    Overlay overlay(json_);
    if (result.is_object()) {
      for (const auto& [k, v] : result.as_object()) {
        if (Status s = overlay.Set(k, v); !s) return std::unexpected(s.error().Wrap("marshal data"));
      }
    }
    overlay.SetJson("error", nlohmann::json(errname));
    for (const auto& [k, v] : extra) {
      if (Status s = overlay.Set(k, v); !s) return std::unexpected(s.error().Wrap("marshal data"));
    }
    return EvalExpectJson(rule, json_);
  }

 private:
  // Entries set over the saved values and put back as they were, newest
  // first, however the evaluation ends.
  class Overlay {
   public:
    explicit Overlay(nlohmann::json& base) : base_(base) {}
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;
    ~Overlay() {
      for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        if (it->second) base_[it->first] = std::move(*it->second);
        else base_.erase(it->first);
      }
    }
    Status Set(const std::string& key, const Value& v) {
      Result<nlohmann::json> j = EncodeForEval(v);
      if (!j) return std::unexpected(j.error());
      SetJson(key, std::move(*j));
      return {};
    }
    void SetJson(const std::string& key, nlohmann::json j) {
      auto it = base_.find(key);
      if (it == base_.end()) {
        undo_.emplace_back(key, std::nullopt);
        base_[key] = std::move(j);
      } else {
        undo_.emplace_back(key, std::move(*it));
        *it = std::move(j);
      }
    }

   private:
    nlohmann::json& base_;
    std::vector<std::pair<std::string, std::optional<nlohmann::json>>> undo_;
  };

  nlohmann::json json_ = nlohmann::json::object();
  std::map<std::string, Error, std::less<>> unencodable_;
};

}  // namespace

TestOutcome RunSteps(Object& saved, const Runnable& r, const StepHooks& hooks) {
  TestOutcome out;
  EncodedSaved encoded(saved);
  for (size_t n = 0; n < r.Steps.size(); ++n) {
    const RunnableStepInput& step = r.Steps[n];
    auto fail = [&](std::string reason) {
      out.Passed = false;
      out.FailedStep = static_cast<int>(n + 1);
      out.Reason = std::move(reason);
    };

    Result<Object> args = InterpolateArgs(step.Args, saved);
    if (!args) {
      fail(fmt::format("interpolation: {}{}", args.error().message(), hooks.interpolation_hint));
      out.Steps.push_back(StepRun{step.Op, Object{}, Value(), "", step.Save});
      return out;
    }

    OpResult res;
    if (step.Op != "assert") {
      Result<OpResult> got = hooks.dispatch(step.Op, *args);
      if (!got) {
        fail(fmt::format("op {}: {}", Quote(step.Op), got.error().message()));
        out.Steps.push_back(StepRun{step.Op, std::move(*args), Value(), "", step.Save});
        return out;
      }
      res = std::move(*got);
    }

    out.Steps.push_back(StepRun{step.Op, *args, res.Result, res.ErrName, step.Save});

    if (!step.Save.empty() && !res.Result.is_absent()) {
      saved.insert_or_assign(step.Save, res.Result);
      encoded.Put(step.Save, res.Result);
    }

    Object extra = hooks.reply_data ? hooks.reply_data() : Object{};
    auto fail_expect = [&](std::string reason) {
      fail(std::move(reason));
      out.Expect = step.Expect;
      out.Data = Value(BuildData(saved, res.Result, res.ErrName, extra));
    };
    Result<nlohmann::json> rule = EncodeForEval(Desugar(step.Expect));
    if (!rule) {
      fail_expect(fmt::format("expect eval: marshal rule: {}", rule.error().message()));
      return out;
    }
    Result<bool> ok = encoded.Eval(*rule, res.Result, res.ErrName, extra);
    if (!ok) {
      fail_expect(fmt::format("expect eval: {}", ok.error().message()));
      return out;
    }
    if (!*ok) {
      fail_expect(reasonFor(step.Op, *args, step.Save, step.Expect, res.ErrName));
      return out;
    }
  }
  return out;
}

}  // namespace corvin
