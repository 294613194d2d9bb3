/*
 * Carries the op, args, save and expect of each fixture step over to the step engine's input form,
 * in order and one for one.
 */
#include "run/test_steps.h"

namespace corvin {

std::vector<RunnableStepInput> toRunnableSteps(const std::vector<Step>& steps) {
  std::vector<RunnableStepInput> in;
  in.reserve(steps.size());
  for (const Step& s : steps) in.push_back({s.Op, s.Args, s.Save, s.Expect});
  return in;
}

}  // namespace corvin
