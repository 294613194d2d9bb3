#include "interp/step_loop.h"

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

// The same data written straight to JSON, without copying the saved values
// first: this runs for every step, the Object form only when a step fails.
Result<nlohmann::json> EncodeData(const Object& saved, const Value& result,
                                  const std::string& errname, const Object& extra) {
  nlohmann::json data = nlohmann::json::object();
  auto put = [&data](const std::string& k, const Value& v) -> Status {
    Result<nlohmann::json> j = EncodeForEval(v);
    if (!j) return std::unexpected(j.error());
    data[k] = std::move(*j);
    return {};
  };
  for (const auto& [k, v] : saved) {
    if (Status s = put(k, v); !s) return std::unexpected(s.error());
  }
  if (result.is_object()) {
    for (const auto& [k, v] : result.as_object()) {
      if (Status s = put(k, v); !s) return std::unexpected(s.error());
    }
  }
  data["error"] = errname;
  for (const auto& [k, v] : extra) {
    if (Status s = put(k, v); !s) return std::unexpected(s.error());
  }
  return data;
}

}  // namespace

TestOutcome RunSteps(Object& saved, const Runnable& r, const StepHooks& hooks) {
  TestOutcome out;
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
    Result<nlohmann::json> data = EncodeData(saved, res.Result, res.ErrName, extra);
    if (!data) {
      fail_expect(fmt::format("expect eval: marshal data: {}", data.error().message()));
      return out;
    }
    Result<bool> ok = EvalExpectJson(*rule, *data);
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
