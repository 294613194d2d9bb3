// The step loop both tracks run a fixture test with: interpolate a step's
// arguments, dispatch its operation, record it, save its result, judge its
// expectation; stop at the first step that fails.
#ifndef CORVIN_INTERP_STEP_LOOP_H_
#define CORVIN_INTERP_STEP_LOOP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "fixtures/fixture.h"

namespace corvin {

// One step as a caller hands it in.
struct RunnableStepInput {
  std::string Op;
  Object Args;       // empty when the fixture gives none
  std::string Save;  // empty for none
  Object Expect;     // empty when the fixture gives none
};

// A test ready to run. The loop reads only Steps; the rest rides along for
// the caller's report.
struct Runnable {
  std::string Name;
  std::string Description;
  std::string Hint;
  std::vector<RunnableStepInput> Steps;
};

Runnable NewRunnable(std::string name, std::string description, std::string hint,
                     std::vector<RunnableStepInput> steps);
// The same from loaded fixture steps.
Runnable NewRunnable(std::string name, std::string description, std::string hint,
                     const std::vector<Step>& steps);

// The record of one executed step.
struct StepRun {
  std::string Op;
  Object Args;        // after interpolation; empty when interpolation failed
  Value Result;       // absent when the operation returned none or did not run
  std::string Errno;  // the step's error name, empty on success
  std::string Saved;  // the step's save name, empty for none
};

struct TestOutcome {
  bool Passed = true;
  int FailedStep = 0;  // 1-based; 0 when passed
  std::vector<StepRun> Steps;
  std::string Reason;
  Object Expect;  // the failing step's expectation, when that is what failed
  Value Data;     // what that expectation was evaluated against
};

// What an operation hands back when it could be carried out: its result
// (often an object, possibly absent) and the name of the server's refusal
// (empty when the request succeeded). An operation that could not be carried
// out at all returns an error instead, which fails the step outright.
struct OpResult {
  Value Result;
  std::string ErrName;
};

// What the loop needs from the session kind it runs for.
struct StepHooks {
  // Follows "interpolation: <error>" when a reference cannot be resolved.
  std::string_view interpolation_hint;
  // Looks up and runs an operation other than "assert".
  std::function<Result<OpResult>(std::string_view op, const Object& args)> dispatch;
  // Entries set last in every step's expectation data (may be empty).
  std::function<Object()> reply_data;
};

// The hints of the two session kinds, each starting with the em dash.
extern const std::string_view kDotlInterpolationHint;
extern const std::string_view kStyxInterpolationHint;

// Runs r's steps, reading and writing saved values in saved. Every failure
// is reported in the outcome.
TestOutcome RunSteps(Object& saved, const Runnable& r, const StepHooks& hooks);

}  // namespace corvin

#endif  // CORVIN_INTERP_STEP_LOOP_H_
